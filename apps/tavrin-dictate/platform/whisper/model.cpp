// The encoder and the decoder: pre-LayerNorm transformer blocks over the
// model's mapped weights, every product in kernels.cpp.
#include <sched.h>

#include <algorithm>
#include <cstring>

#include "platform/whisper/kernels.hpp"
#include "platform/whisper/model.hpp"

namespace tavrin::platform::whisper {

namespace {

// Both factors are widened before the product, so a count or offset past INT_MAX does not overflow
// int. A negative argument would wrap to a huge size, so callers check signs and ranges first.
size_t area(int rows, int cols) {
  return static_cast<size_t>(rows) * static_cast<size_t>(cols);
}

void addInto(float* x, const float* y, size_t count) {
  for (size_t i = 0; i < count; ++i)
    x[i] += y[i];
}

// Scratch of one pass through a stack of blocks, of `rows` positions, in
// `storage` (grown when it is too small, so that a decoder state reuses one
// buffer for every step).
struct Scratch {
  float *norm, *q, *k, *v, *mixed, *out, *ffn;
  // Lays six [rows][dModel] parts and one [rows][ffnSize] part end to end. With rows 2, dModel 512
  // and ffnSize 2048, each part takes 1024 floats, q starts at 1024, ffn at 6144, and the whole
  // needs 10240. Nothing is cleared, so a part must be written before it is read.
  Scratch(std::vector<float>& storage, int rows, int dModel, int ffnSize) {
    const size_t model = area(rows, dModel);
    const size_t size = 6 * model + area(rows, ffnSize);
    // A resize may move the buffer, so the pointers are taken after it. They dangle if `storage`
    // is resized again while this Scratch is in use.
    if (storage.size() < size)
      storage.resize(size);
    float* at = storage.data();
    for (float** part : {&norm, &q, &k, &v, &mixed, &out}) {
      *part = at;
      at += model;
    }
    ffn = at;
  }
};

// x += fc2(gelu(fc1(norm(x)))), over `rows` positions.
void feedForward(float* x, int rows, const Norm& norm, const Linear& fc1, const Linear& fc2,
                 const Scratch& s) {
  // x stays untouched until the final addInto, since it is the residual the block's result is
  // added to.
  layerNorm(x, rows, norm, s.norm);
  linear(s.norm, rows, fc1, s.ffn);
  gelu(s.ffn, area(rows, fc1.out));
  linear(s.ffn, rows, fc2, s.out);
  addInto(x, s.out, area(rows, fc2.out));
}

// A 1-D convolution of kernel 3 and padding 1 as one product: each output
// position's inputs laid out [channel][tap] as the weight [out][in][3] is.
// `in` is [time][channels]; the result [outTime][out].
void conv3(const float* in, int time, int channels, int stride, const float* weight,
           const float* bias, int outChannels, float* out, int outTime) {
  const int taps = 3 * channels;
  // Zeros stand for the padding: taps that fall outside the input are skipped below and keep them.
  std::vector<float> columns(area(outTime, taps), 0.0f);
  for (int t = 0; t < outTime; ++t) {
    float* col = columns.data() + area(t, taps);
    for (int tap = 0; tap < 3; ++tap) {
      // The window is centred on t * stride. With stride 2, t = 0 reads -1, 0, 1 and t = 1 reads
      // 1, 2, 3; the -1 is padding.
      const int source = t * stride + tap - 1;
      if (source < 0 || source >= time)
        continue;
      const float* row = in + area(source, channels);
      for (int c = 0; c < channels; ++c)
        col[3 * c + tap] = row[c];
    }
  }
  // The weight [out][in][3] read flat is [out][3 * in], which matches the channel-then-tap order
  // of each row in `columns`, so a plain linear layer computes the convolution.
  const Linear layer{weight, bias, outChannels, taps};
  linear(columns.data(), outTime, layer, out);
  gelu(out, area(outTime, outChannels));
}

}  // namespace

int affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed call counts as one CPU, and the max below keeps the result at 1 or more, so it can be
  // passed on as a thread count.
  if (sched_getaffinity(0, sizeof set, &set) != 0)
    return 1;
  return std::max(1, CPU_COUNT(&set));
}

std::variant<std::unique_ptr<Model>, std::string> Model::load(const std::string& folder,
                                                              int threads) {
  auto config = loadConfig(folder);
  if (auto* error = std::get_if<std::string>(&config))
    return *error;
  auto tokenizer = Tokenizer::load(folder);
  if (auto* error = std::get_if<std::string>(&tokenizer))
    return *error;
  auto filters = loadMelFilters(folder);
  if (auto* error = std::get_if<std::string>(&filters))
    return *error;
  ModelConfig& c = std::get<ModelConfig>(config);
  MelFilters& f = std::get<MelFilters>(filters);
  // encode() reads the spectrogram as numMelBins rows, while logMel() makes as many rows as there
  // are filters. A smaller bank would be read past its end.
  if (f.mels != c.numMelBins)
    return folder + "/preprocessor_config.json: " + std::to_string(f.mels) +
           " mel filters, but config.json's num_mel_bins is " + std::to_string(c.numMelBins);
  Tokenizer& t = std::get<Tokenizer>(tokenizer);
  // Fewer tokens than vocab_size are accepted. More are not, because feedAt() refuses ids from
  // vocabSize up.
  if (t.size() > c.vocabSize)
    return folder + ": the tokenizer has " + std::to_string(t.size()) +
           " tokens, more than config.json's vocab_size " + std::to_string(c.vocabSize);
  const std::string path = folder + "/model.safetensors";
  auto file = SafeTensors::open(path);
  if (auto* error = std::get_if<std::string>(&file))
    return *error;
  std::shared_ptr<SafeTensors> shared = std::move(std::get<std::unique_ptr<SafeTensors>>(file));
  // Needs `c` intact, so the config is moved into the model only after this call.
  auto weights = bindWeights(std::move(shared), c);
  if (auto* error = std::get_if<std::string>(&weights))
    return path + ": " + *error;
  // Changes the whole process, so it waits until every check has passed: a load that fails leaves
  // the thread count as it was.
  setComputeThreads(threads);
  return std::unique_ptr<Model>(
      new Model(std::move(c), std::move(t), std::move(std::get<Weights>(weights)), std::move(f)));
}

std::shared_ptr<const Encoded> Model::encode(std::span<const float> samples,
                                             bool padToWindow) const {
  const ModelConfig& c = config_;
  const Weights& w = weights_;
  // Two mel frames make one position; a model with fewer positions than 30 s
  // sees only as much audio as they cover.
  const size_t limit = std::min(static_cast<size_t>(kMaxWindowSamples),
                                static_cast<size_t>(c.maxSourcePositions) * 2 * kHopSamples);
  std::vector<float> padded;
  // `samples` is pointed at `padded`, which must therefore outlive the logMel() call. Even empty
  // input becomes a full window of zeros here, where the unpadded path would return null.
  if (padToWindow) {
    padded.assign(limit, 0.0f);
    std::copy_n(samples.begin(), std::min(samples.size(), limit), padded.begin());
    samples = padded;
  } else if (samples.size() > limit) {
    samples = samples.first(limit);
  }
  int frames = 0;
  const std::vector<float> mel = logMel(samples, filters_, &frames);
  if (frames == 0)
    return nullptr;
  const int d = c.dModel;
  // Matches the second convolution, of stride 2, kernel 3 and padding 1: 100 frames give 50
  // positions, 101 give 51.
  const int positions = (frames + 1) / 2;

  // The mel frames come [mels][frames]; the convolution reads [frames][mels].
  std::vector<float> melByTime(area(frames, c.numMelBins));
  for (int m = 0; m < c.numMelBins; ++m)
    for (int t = 0; t < frames; ++t)
      melByTime[area(t, c.numMelBins) + static_cast<size_t>(m)] = mel[area(m, frames) + t];
  std::vector<float> first(area(frames, d));
  conv3(melByTime.data(), frames, c.numMelBins, 1, w.conv1Weight, w.conv1Bias, d, first.data(),
        frames);
  auto encoded = std::make_shared<Encoded>();
  encoded->positions = positions;
  encoded->states.resize(area(positions, d));
  float* x = encoded->states.data();
  conv3(first.data(), frames, d, 2, w.conv2Weight, w.conv2Bias, d, x, positions);
  // The cut to `limit` keeps this inside the position table: at most 2 * maxSourcePositions frames
  // remain, hence at most maxSourcePositions positions.
  addInto(x, w.encoderPositions, area(positions, d));

  // Local to the call, unlike the decoder's scratch_, so concurrent encodes of one model share no
  // buffer.
  std::vector<float> storage;
  const Scratch s(storage, positions, d, c.encoderFfn);
  for (const EncoderLayer& layer : w.encoder) {
    layerNorm(x, positions, layer.attnNorm, s.norm);
    linear(s.norm, positions, layer.attn.q, s.q);
    linear(s.norm, positions, layer.attn.k, s.k);
    linear(s.norm, positions, layer.attn.v, s.v);
    // Each position is both query and key here. The -1 stands where the decoder's self-attention
    // passes its cached length.
    attention(s.q, d, s.k, s.v, d, positions, positions, d, c.encoderHeads, -1, s.mixed);
    linear(s.mixed, positions, layer.attn.o, s.out);
    addInto(x, s.out, area(positions, d));
    feedForward(x, positions, layer.ffnNorm, layer.fc1, layer.fc2, s);
  }
  layerNorm(x, positions, w.encoderNorm, x);
  return encoded;
}

DecoderState Model::startDecoding(std::shared_ptr<const Encoded> encoded) const {
  DecoderState state;
  // A plain pointer: the model must outlive the state and its copies.
  state.model_ = this;
  // Returning before cross_ is set is what marks the state as unusable, since feedAt() tests for
  // it.
  if (!encoded || encoded->positions <= 0 ||
      encoded->states.size() != area(encoded->positions, config_.dModel))
    return state;
  auto cross = std::make_shared<DecoderState::Cross>();
  const int positions = encoded->positions;
  for (const DecoderLayer& layer : weights_.decoder) {
    std::vector<float> k(area(positions, config_.dModel));
    std::vector<float> v(area(positions, config_.dModel));
    linear(encoded->states.data(), positions, layer.cross.k, k.data());
    linear(encoded->states.data(), positions, layer.cross.v, v.data());
    cross->k.push_back(std::move(k));
    cross->v.push_back(std::move(v));
  }
  state.encoded_ = std::move(encoded);
  state.cross_ = std::move(cross);
  // One empty cache per layer; feedAt() indexes them by layer and grows them.
  state.selfK_.resize(weights_.decoder.size());
  state.selfV_.resize(weights_.decoder.size());
  return state;
}

std::span<const float> DecoderState::feed(std::span<const int> tokens) {
  // Empty `tokens` make this -1, which does no harm: feedAt() returns on empty tokens before it
  // looks at the rows.
  const int last[] = {static_cast<int>(tokens.size()) - 1};
  return feedAt(tokens, last);
}

std::span<const float> DecoderState::feedAt(std::span<const int> tokens,
                                            std::span<const int> rows) {
  if (model_ == nullptr || !cross_ || tokens.empty() || rows.empty())
    return {};
  const ModelConfig& c = model_->config_;
  const Weights& w = model_->weights_;
  // Clamped before the narrowing to int. With maxTargetPositions 448, 500 tokens give n = 448,
  // which differs from the size and is refused below; 10 tokens after 440 cached ones are refused
  // by the sum, 450.
  const int n =
      static_cast<int>(std::min(tokens.size(), static_cast<size_t>(c.maxTargetPositions)));
  if (static_cast<size_t>(n) != tokens.size() || length_ + n > c.maxTargetPositions ||
      rows.size() > static_cast<size_t>(n))
    return {};
  for (const int token : tokens)
    if (token < 0 || token >= c.vocabSize)
      return {};
  // The last check before anything is written, which is how a refused call leaves the state
  // unchanged.
  for (const int row : rows)
    if (row < 0 || row >= n)
      return {};
  const int d = c.dModel;
  x_.resize(area(n, d));
  float* x = x_.data();
  for (int i = 0; i < n; ++i) {
    const float* embedding = w.tokenEmbedding + area(tokens[static_cast<size_t>(i)], d);
    // Positions go on from the cached length, so tokens fed in pieces get the same rows as in one
    // pass: after four tokens the next one takes row 4.
    const float* position = w.decoderPositions + area(length_ + i, d);
    for (int j = 0; j < d; ++j)
      x[area(i, d) + static_cast<size_t>(j)] = embedding[j] + position[j];
  }
  const int total = length_ + n;
  const int positions = encoded_->positions;
  const Scratch s(scratch_, n, d, c.decoderFfn);
  for (size_t l = 0; l < w.decoder.size(); ++l) {
    const DecoderLayer& layer = w.decoder[l];
    std::vector<float>& keys = selfK_[l];
    std::vector<float>& values = selfV_[l];
    // The resize keeps the earlier rows, and only the n new ones are computed, from row length_
    // on. With 4 cached and 1 fed, the cache grows to 5 rows and row 4 is written.
    keys.resize(area(total, d));
    values.resize(area(total, d));
    layerNorm(x, n, layer.selfNorm, s.norm);
    linear(s.norm, n, layer.self.q, s.q);
    linear(s.norm, n, layer.self.k, keys.data() + area(length_, d));
    linear(s.norm, n, layer.self.v, values.data() + area(length_, d));
    attention(s.q, d, keys.data(), values.data(), d, n, total, d, c.decoderHeads, length_, s.mixed);
    linear(s.mixed, n, layer.self.o, s.out);
    addInto(x, s.out, area(n, d));

    layerNorm(x, n, layer.crossNorm, s.norm);
    linear(s.norm, n, layer.cross.q, s.q);
    // The keys and values come from startDecoding() and depend only on the window, so a step
    // computes just the queries.
    attention(s.q, d, cross_->k[l].data(), cross_->v[l].data(), d, n, positions, d, c.decoderHeads,
              -1, s.mixed);
    linear(s.mixed, n, layer.cross.o, s.out);
    addInto(x, s.out, area(n, d));

    feedForward(x, n, layer.ffnNorm, layer.fc1, layer.fc2, s);
  }
  // Moved on only after the last layer, because every layer uses the old length_ as the offset of
  // its new rows.
  length_ = total;
  // Only the rows asked for go through the final norm and the tied
  // embedding, one matrix-vector product each: OpenBLAS's sgemm of a few
  // rows by the 51864 x 512 embedding costs more than as many sgemvs.
  const int asked = static_cast<int>(rows.size());
  logits_.resize(area(asked, c.vocabSize));
  // The token embedding [vocabSize][dModel] doubles as the output layer's weight, without a bias.
  const Linear output{w.tokenEmbedding, nullptr, c.vocabSize, d};
  for (int i = 0; i < asked; ++i) {
    // The normalised row goes to scratch, not back into x, so a row asked for twice gives the same
    // logits twice.
    layerNorm(x + area(rows[static_cast<size_t>(i)], d), 1, w.decoderNorm, s.norm);
    linear(s.norm, 1, output, logits_.data() + area(i, c.vocabSize));
  }
  return logits_;
}

void DecoderState::truncate(int length) {
  if (length < 0)
    length = 0;
  if (length >= length_)
    return;
  // model_ is set here: length_ exceeds a length of at least 0, and only a successful feed raises
  // it from 0.
  const size_t keep = area(length, model_->config_.dModel);
  for (auto& keys : selfK_)
    keys.resize(keep);
  for (auto& values : selfV_)
    values.resize(keep);
  length_ = length;
  // The old logits belong to a dropped position, so a span from an earlier feed must not be used
  // after this.
  logits_.clear();
}

}  // namespace tavrin::platform::whisper
