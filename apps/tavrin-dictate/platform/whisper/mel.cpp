// The log-mel front end: a 400-point DFT of Hann-windowed frames every 160
// samples, as one product against a cosine/sine table, then the model's
// filter bank.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "platform/regular_file.hpp"
#include "platform/whisper/kernels.hpp"
#include "platform/whisper/model.hpp"

namespace tavrin::platform::whisper {

namespace {

constexpr int kFft = 400;
constexpr int kBins = kFft / 2 + 1;
constexpr int kHalf = kFft / 2;

// Rows: the periodic Hann window times cos and sin of each bin, so that one
// product gives the windowed transform. [kFft][2 * kBins]: cos, then sin.
const std::vector<float>& dftTable() {
  static const std::vector<float> table = [] {
    std::vector<float> t(static_cast<size_t>(kFft) * 2 * kBins);
    for (int n = 0; n < kFft; ++n) {
      const double window = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * n / kFft);
      for (int k = 0; k < kBins; ++k) {
        // k * n reduced first, so that the angle keeps its digits.
        const double angle = 2 * std::numbers::pi * ((k * n) % kFft) / kFft;
        t[static_cast<size_t>(n) * 2 * kBins + k] = static_cast<float>(window * std::cos(angle));
        t[static_cast<size_t>(n) * 2 * kBins + kBins + k] =
            static_cast<float>(window * std::sin(angle));
      }
    }
    return t;
  }();
  return table;
}

// Index into a signal of `n` samples extended by reflection at both ends
// (the sample at the edge is not repeated), folded as often as needed, so
// that signals shorter than the padding stay defined.
long reflect(long i, long n) {
  if (n == 1)
    return 0;
  const long period = 2 * (n - 1);
  i %= period;
  if (i < 0)
    i += period;
  return i < n ? i : period - i;
}

}  // namespace

std::variant<MelFilters, std::string> parseMelFilters(std::string_view preprocessor) {
  const nlohmann::json json = nlohmann::json::parse(preprocessor, nullptr, false);
  if (json.is_discarded() || !json.is_object())
    return std::string("is not a JSON object");
  auto intField = [&](const char* name, int fallback) -> std::optional<int> {
    const auto it = json.find(name);
    if (it == json.end())
      return fallback;
    if (!it->is_number_integer())
      return std::nullopt;
    const auto value = it->get<long long>();
    if (value < 1 || value > 100000)
      return std::nullopt;
    return static_cast<int>(value);
  };
  const std::optional<int> fft = intField("n_fft", kFft);
  const std::optional<int> hop = intField("hop_length", kHopSamples);
  const std::optional<int> rate = intField("sampling_rate", kSampleRate);
  const std::optional<int> mels = intField("feature_size", 0);
  if (!mels)
    return std::string("\"feature_size\" is not a whole number from 1 to 100000");
  if (fft != kFft || hop != kHopSamples || rate != kSampleRate)
    return std::string("n_fft, hop_length and sampling_rate must be 400, 160 and 16000");
  const auto filters = json.find("mel_filters");
  if (filters == json.end() || !filters->is_array() || filters->empty())
    return std::string("has no \"mel_filters\" array");
  // [mels][bins], one row per filter over the 201 bins of a 400-point DFT.
  MelFilters out;
  out.mels = static_cast<int>(filters->size());
  out.bins = kBins;
  if (out.mels > 256 || (*mels != 0 && *mels != out.mels))
    return std::string("\"mel_filters\" has ") + std::to_string(out.mels) +
           " filters, not \"feature_size\"";
  out.weights.assign(static_cast<size_t>(out.mels) * kBins, 0.0f);
  for (int mel = 0; mel < out.mels; ++mel) {
    const auto& row = (*filters)[static_cast<size_t>(mel)];
    if (!row.is_array() || row.size() != kBins)
      return std::string("\"mel_filters\" rows are not of 201 frequency bins");
    for (int bin = 0; bin < kBins; ++bin) {
      const auto& cell = row[static_cast<size_t>(bin)];
      if (!cell.is_number())
        return std::string("\"mel_filters\" holds a value that is not a number");
      const double value = cell.get<double>();
      if (!std::isfinite(value) || value < 0 || value > 1e6)
        return std::string("\"mel_filters\" holds a value that is not finite and non-negative");
      out.weights[static_cast<size_t>(mel) * kBins + static_cast<size_t>(bin)] =
          static_cast<float>(value);
    }
  }
  return out;
}

std::variant<MelFilters, std::string> loadMelFilters(const std::string& folder) {
  const std::string path = folder + "/preprocessor_config.json";
  const std::optional<std::string> text = readRegularFile(path, kMaxPreprocessorBytes);
  if (!text)
    return path + ": cannot be read, or is no regular file of at most " +
           std::to_string(kMaxPreprocessorBytes) + " bytes";
  auto parsed = parseMelFilters(*text);
  if (auto* error = std::get_if<std::string>(&parsed))
    return path + ": " + *error;
  return parsed;
}

std::vector<float> logMel(std::span<const float> samples, const MelFilters& filters, int* frames) {
  *frames = 0;
  const size_t count = std::min(samples.size(), static_cast<size_t>(kMaxWindowSamples));
  // The centred transform has count / hop + 1 frames; the last one, which
  // sees mostly padding, is dropped.
  const int n = static_cast<int>(count / kHopSamples);
  if (n == 0 || filters.mels < 1 || filters.bins != kBins ||
      filters.weights.size() != static_cast<size_t>(filters.mels) * kBins)
    return {};
  const long length = static_cast<long>(count);
  std::vector<float> windowed(static_cast<size_t>(n) * kFft);
  for (int f = 0; f < n; ++f) {
    float* row = windowed.data() + static_cast<size_t>(f) * kFft;
    const long start = static_cast<long>(f) * kHopSamples - kHalf;
    if (start >= 0 && start + kFft <= length) {
      std::copy(samples.data() + start, samples.data() + start + kFft, row);
    } else {
      for (int i = 0; i < kFft; ++i)
        row[i] = samples[static_cast<size_t>(reflect(start + i, length))];
    }
  }
  std::vector<float> spectrum(static_cast<size_t>(n) * 2 * kBins);
  gemmNN(n, 2 * kBins, kFft, windowed.data(), kFft, dftTable().data(), 2 * kBins, spectrum.data(),
         2 * kBins);
  std::vector<float> power(static_cast<size_t>(n) * kBins);
  for (int f = 0; f < n; ++f) {
    const float* re = spectrum.data() + static_cast<size_t>(f) * 2 * kBins;
    const float* im = re + kBins;
    float* p = power.data() + static_cast<size_t>(f) * kBins;
    for (int k = 0; k < kBins; ++k)
      p[k] = re[k] * re[k] + im[k] * im[k];
  }
  // [mels][frames] = filters[mels][bins] * power[frames][bins]^T
  std::vector<float> mel(static_cast<size_t>(filters.mels) * n);
  gemmNT(filters.mels, n, kBins, 1.0f, filters.weights.data(), kBins, power.data(), kBins,
         mel.data(), n);
  float top = -100.0f;
  for (float& value : mel) {
    value = std::log10(std::max(value, 1e-10f));
    top = std::max(top, value);
  }
  for (float& value : mel)
    value = (std::max(value, top - 8.0f) + 4.0f) / 4.0f;
  *frames = n;
  return mel;
}

}  // namespace tavrin::platform::whisper
