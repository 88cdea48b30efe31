/*
 * Runs a real dictation session in this process, with its standard input fed from a pipe, and
 * compares what reaches the analyzer with chunks worked out separately from the same bytes. The
 * scripted platform answers the setup calls, while a recording analyzer copies each item into a
 * RunState shared by all threads of the run. checkIntake orders the steps: redirect the
 * descriptors, start writer and session, wait for setup, for the status and for the session's
 * destruction, then restore input, join the writer and read the output. Results are judged after
 * that, when nothing else touches them. Problems are returned as text, and an empty string means
 * none.
 */
#include "intake_properties.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <thread>

#include "capture.hpp"
#include "scripted_speech.hpp"
#include "session.hpp"

namespace tavrin::fuzz {

namespace {

// 1600 samples of two bytes, 100 ms at the input rate.
constexpr size_t kChunkBytes = 3200;
constexpr double kInputRate = 16000;
// Frames, at the lower of the two rates, that a resampler may hold back at
// any point of a run that is never flushed. The helper's holds back under
// a thousand; a lost 100 ms chunk still shows at the usual rates.
constexpr double kResamplerDelayFrames = 1536;

// A fuzz input picks its entry by index, so reordering or adding entries changes what stored
// inputs mean. The first two have the input's rate and get the exact comparison.
const platform::AudioFormat kAnalyzerFormats[] = {
    {platform::SampleType::int16, 16000, 1, true},
    {platform::SampleType::float32, 16000, 1, true},
    {platform::SampleType::int16, 8000, 1, true},
    {platform::SampleType::int16, 48000, 1, true},
    {platform::SampleType::float32, 22050, 1, true},
    {platform::SampleType::float32, 44100, 1, true},
    {platform::SampleType::int16, 11025, 1, true},
    {platform::SampleType::float32, 1000, 1, true},
};

// Signals of one run: the status its stop task ends with, and the end of
// the session itself, after which no thread of the run touches anything.
struct RunState {
  // Guards every field below while threads are running; the setters signal after changing a field,
  // and the waits test their condition under the same lock.
  std::mutex lock;
  std::condition_variable changed;
  std::optional<int> status;
  bool analyzerStarted = false;  // setup, and the scripted platform's log, are over
  bool sessionGone = false;
  std::vector<Delivered> delivered;

  // The first status is kept; a later call wakes the waiters but can't replace it.
  void setStatus(int value) {
    std::lock_guard hold(lock);
    if (!status)
      status = value;
    changed.notify_all();
  }
  void setAnalyzerStarted() {
    std::lock_guard hold(lock);
    analyzerStarted = true;
    changed.notify_all();
  }
  void setSessionGone() {
    std::lock_guard hold(lock);
    sessionGone = true;
    changed.notify_all();
  }
};

// Copies the samples out, so the record doesn't depend on how long the buffer lives. Whichever
// channel pointer is non-null fills its vector; the other stays empty.
Delivered record(const platform::PcmBuffer& buffer) {
  Delivered item{buffer.format(), buffer.frameLength(), {}, {}};
  const size_t samples = size_t{buffer.frameLength()} * buffer.format().channels;
  if (const int16_t* ints = buffer.int16ChannelData())
    item.ints.assign(ints, ints + samples);
  if (const float* floats = buffer.float32ChannelData())
    item.floats.assign(floats, floats + samples);
  return item;
}

// Keeps a copy of every input and ends the results sequence once the input
// has ended, as a recogniser with nothing to say would.
class RecordingAnalyzer final : public platform::Analyzer {
 public:
  RecordingAnalyzer(std::shared_ptr<RunState> run,
                    std::shared_ptr<platform::Transcriber> transcriber)
      : run_(std::move(run)), transcriber_(std::move(transcriber)) {}
  // Destroying a joinable std::thread terminates the process, so a run that ends without
  // finalizing must still join here. It waits until the input sequence ends.
  ~RecordingAnalyzer() override {
    if (thread_.joinable())
      thread_.join();
  }
  RecordingAnalyzer(const RecordingAnalyzer&) = delete;
  RecordingAnalyzer& operator=(const RecordingAnalyzer&) = delete;

  // Returns at once and leaves the reading to a thread, which runs until next() gives nothing.
  std::optional<platform::Error> start(platform::InputSequence input) override {
    thread_ = std::thread([this, input = std::move(input)]() mutable {
      while (std::optional<platform::AnalyzerInput> item = input.next()) {
        // Copied before taking the lock, so other threads aren't held up by it.
        Delivered copy = record(*item->buffer);
        std::lock_guard hold(run_->lock);
        run_->delivered.push_back(std::move(copy));
      }
    });
    run_->setAnalyzerStarted();
    return std::nullopt;
  }

  // Joining first puts the last item on record before the results end. The other way round, the
  // session could finish while deliveries were still being added.
  std::optional<platform::Error> finalizeAndFinishThroughEndOfInput() override {
    if (thread_.joinable())
      thread_.join();
    if (transcriber_)
      transcriber_->results().end();
    return std::nullopt;
  }

 private:
  std::shared_ptr<RunState> run_;
  std::shared_ptr<platform::Transcriber> transcriber_;
  std::thread thread_;
};

// The scripted platform for setup, with the recording analyzer in place of
// the scripted one.
class RecordingSpeech final : public platform::Speech {
 public:
  RecordingSpeech(const test::Script& script, std::shared_ptr<RunState> run)
      : scripted_(script), run_(std::move(run)) {}

  std::shared_ptr<platform::Transcriber> makeTranscriber(const std::string& locale,
                                                         platform::Preset preset) override {
    return scripted_.makeTranscriber(locale, preset);
  }
  std::vector<std::string> supportedLocales() override { return scripted_.supportedLocales(); }
  platform::AssetQuery assetInstallationRequest(const platform::TranscriberList& modules) override {
    return scripted_.assetInstallationRequest(modules);
  }
  std::vector<std::string> reservedLocales() override { return scripted_.reservedLocales(); }
  std::optional<platform::Error> reserve(const std::string& locale) override {
    return scripted_.reserve(locale);
  }
  std::optional<platform::AudioFormat> bestAvailableAudioFormat(
      const platform::TranscriberList& modules) override {
    return scripted_.bestAvailableAudioFormat(modules);
  }
  // Only this call departs from the script. The first transcriber goes along so that the analyzer
  // can end its results; without modules it is null, which finalizing checks for.
  std::unique_ptr<platform::Analyzer> makeAnalyzer(
      const platform::TranscriberList& modules) override {
    return std::make_unique<RecordingAnalyzer>(run_, modules.empty() ? nullptr : modules.front());
  }
  void requestAuthorization(std::function<void(int status)> handler) override {
    scripted_.requestAuthorization(std::move(handler));
  }

 private:
  test::ScriptedSpeech scripted_;
  std::shared_ptr<RunState> run_;
};

// Feeds the bytes in the case's pieces, then closes its end. A reader that
// went away early makes the write fail instead of raising SIGPIPE.
void feed(int fd, const IntakeCase& c) {
  sigset_t pipeSignal;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // Blocks the signal for this thread alone, so a write to a pipe with no reader returns an error
  // that the loop can handle.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, nullptr);
  size_t at = 0;
  for (size_t turn = 0; at < c.bytes.size(); ++turn) {
    // Sizes are reused in turn: {1000, 3} writes 1000, 3, 1000, 3 and so on until the bytes run
    // out.
    size_t piece = c.pieces.empty() ? c.bytes.size() : c.pieces[turn % c.pieces.size()];
    // Raised to at least one byte, since a size of zero would make no progress, and cut to what is
    // left.
    piece = std::min(std::max<size_t>(piece, 1), c.bytes.size() - at);
    // A pipe may accept less than asked, so the rest of the piece is written before moving on.
    while (piece > 0) {
      const ssize_t put = write(fd, c.bytes.data() + at, piece);
      if (put < 0 && errno == EINTR)
        continue;
      if (put <= 0) {
        close(fd);
        return;
      }
      at += static_cast<size_t>(put);
      piece -= static_cast<size_t>(put);
    }
  }
  // Closing the write end is what tells the reader that the input is over. This function owns the
  // descriptor and closes it on the failure path as well.
  close(fd);
}

struct Chunk {
  std::vector<int16_t> samples;  // little-endian pairs, an odd last byte left out
};

// The model of what the pump owes: 4803 bytes give blocks of 3200 and 1603 bytes, hence 1600 and
// 801 samples.
std::vector<Chunk> expectedChunks(const std::string& bytes) {
  std::vector<Chunk> chunks;
  for (size_t start = 0; start < bytes.size(); start += kChunkBytes) {
    const size_t length = std::min(kChunkBytes, bytes.size() - start);
    // Only the last block can be this short; a lone byte holds no sample and owes no item.
    if (length < 2)
      continue;
    Chunk chunk;
    for (size_t i = start; i + 1 < start + length; i += 2) {
      const auto low = static_cast<unsigned char>(bytes[i]);
      const auto high = static_cast<unsigned char>(bytes[i + 1]);
      // Bytes FF FF combine to 65535, which becomes -1 as a signed sample.
      chunk.samples.push_back(static_cast<int16_t>(static_cast<uint16_t>(low | high << 8)));
    }
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::string at(size_t item, const std::string& what) {
  return "item " + std::to_string(item) + ": " + what;
}

// For formats at the input's rate, where conversion may change the type but not the number or
// value of samples.
std::string checkExact(const platform::AudioFormat& format, const Chunk& chunk,
                       const Delivered& item, size_t index) {
  if (item.frames != chunk.samples.size())
    return at(index, std::to_string(item.frames) + " frames, the chunk had " +
                         std::to_string(chunk.samples.size()));
  if (format.commonFormat == platform::SampleType::int16) {
    if (item.ints != chunk.samples)
      return at(index, "samples differ from the input's");
    return {};
  }
  for (size_t i = 0; i < chunk.samples.size(); ++i) {
    // Plain equality works because a float holds every 16-bit integer exactly and dividing by a
    // power of two adds no rounding: -32768 gives exactly -1.0. The size test comes first so that
    // a short vector isn't read past its end.
    if (i >= item.floats.size() || item.floats[i] != static_cast<float>(chunk.samples[i]) / 32768)
      return at(index, "sample " + std::to_string(i) + " differs from the input's");
  }
  return {};
}

// An empty vector counts as zero, so the one the format doesn't use has no effect.
bool allZero(const Delivered& item) {
  return std::all_of(item.ints.begin(), item.ints.end(), [](int16_t s) { return s == 0; }) &&
         std::all_of(item.floats.begin(), item.floats.end(), [](float s) { return s == 0; });
}

// A resampler's output is not the input, but it holds no more frames than
// the input's duration gives, loses none beyond its delay, stays finite,
// and makes silence of silence.
std::string checkResampled(const platform::AudioFormat& format, const std::vector<Chunk>& chunks,
                           const std::vector<Delivered>& delivered) {
  const double ratio = format.sampleRate / kInputRate;
  // The constant counts frames at the lower rate while the comparison uses output frames, so it is
  // scaled when going up: 4608 at 48000, but still 1536 at 8000.
  const double delay = kResamplerDelayFrames * std::max(1.0, ratio);
  double input = 0;
  double output = 0;
  bool silentSoFar = true;
  // Input and output are summed over the run, because a resampler may give few frames for one
  // chunk and make up for it in the next. The caller has already matched the two sizes, which
  // makes delivered[i] valid.
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Delivered& item = delivered[i];
    const auto frames = static_cast<uint32_t>(chunks[i].samples.size());
    const std::optional<uint32_t> capacity =
        conversionCapacity(frames, kInputRate, format.sampleRate);
    if (!capacity || item.frames > *capacity)
      return at(i, "more frames than the output buffer holds");
    input += frames;
    output += item.frames;
    // The extra frame allows for rounding: 1600 samples at 48000 last 4800 frames, and 4801 are
    // accepted.
    if (output > std::floor(input * ratio) + 1)
      return at(i, "more frames than the input so far lasts");
    if (input * ratio - output > delay)
      return at(i, "the resampler kept back " + std::to_string(input * ratio - output) + " frames");
    if (std::any_of(item.floats.begin(), item.floats.end(),
                    [](float s) { return !std::isfinite(s); }))
      return at(i, "a sample that is not finite");
    // Once a chunk has sound this stays false, since the filter may carry some of it into a silent
    // chunk that follows.
    silentSoFar = silentSoFar && std::all_of(chunks[i].samples.begin(), chunks[i].samples.end(),
                                             [](int16_t s) { return s == 0; });
    if (silentSoFar && !allZero(item))
      return at(i, "sound out of silence");
  }
  return {};
}

// The recording analyzer recognises nothing, so the session owes one final event with empty text
// and then one stopped event.
std::string checkStream(const std::string& written) {
  std::istringstream lines(written);
  std::vector<nlohmann::json> events;
  for (std::string line; std::getline(lines, line);) {
    try {
      events.push_back(nlohmann::json::parse(line));
    } catch (const nlohmann::json::exception&) {
      return "a line on standard output is not JSON";
    }
  }
  // Compared as parsed values, so key order and spacing don't matter here.
  const std::vector<nlohmann::json> wanted{{{"type", "final"}, {"text", ""}},
                                           {{"type", "stopped"}}};
  // getline accepts a last line without its line feed, so that is tested on the raw text.
  if (written.empty() || written.back() != '\n' || events != wanted)
    return "standard output is not one final and one stopped line: " + written;
  return {};
}

// Descriptors of one run: standard input from a pipe, standard output into
// a capture, standard error discarded while the scripted platform logs its
// setup calls.
struct Plumbing {
  // -1 marks an end that was not opened or has been handed over; the destructor skips it.
  int readEnd = -1;
  int writeEnd = -1;
  int discard = -1;

  Plumbing() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) == 0) {
      readEnd = ends[0];
      writeEnd = ends[1];
    }
    discard = open("/dev/null", O_WRONLY | O_CLOEXEC);
  }
  ~Plumbing() {
    for (int fd : {readEnd, writeEnd, discard}) {
      if (fd >= 0)
        close(fd);
    }
  }
  Plumbing(const Plumbing&) = delete;
  Plumbing& operator=(const Plumbing&) = delete;

  bool ok() const { return readEnd >= 0 && writeEnd >= 0 && discard >= 0; }
};

// A setup that fails never starts the analyzer, so the status has to end this wait too.
void waitForSetup(RunState& run) {
  std::unique_lock hold(run.lock);
  run.changed.wait(hold, [&run] { return run.analyzerStarted || run.status.has_value(); });
}

void waitForEnd(RunState& run) {
  std::unique_lock hold(run.lock);
  run.changed.wait(hold, [&run] { return run.status.has_value(); });
}

void waitForSessionGone(RunState& run) {
  std::unique_lock hold(run.lock);
  run.changed.wait(hold, [&run] { return run.sessionGone; });
}

}  // namespace

// The first byte picks the format and, by its top bit, non-blocking input; the second gives the
// number of pieces, 0 to 7; two bytes per piece follow, and the rest is audio. Starting with 83 01
// E7 03, the format is entry 3 (48000), input is non-blocking, and the one piece is 999 + 1 = 1000
// bytes. Every input decodes, even an empty one.
IntakeCase decodeIntakeCase(const uint8_t* data, size_t size) {
  IntakeCase c;
  size_t at = 0;
  const uint8_t mode = size > at ? data[at++] : 0;
  c.analyzerFormat = kAnalyzerFormats[mode % std::size(kAnalyzerFormats)];
  c.nonBlocking = (mode & 0x80) != 0;
  const size_t count = size > at ? data[at++] % 8 : 0;
  // The remainder plus one keeps sizes within 1 to 4096. Input that ends early gives fewer pieces
  // than announced.
  for (size_t i = 0; i < count && at + 1 < size; ++i, at += 2)
    c.pieces.push_back((size_t{data[at]} | size_t{data[at + 1]} << 8) % 4096 + 1);
  if (at < size)
    c.bytes.assign(reinterpret_cast<const char*>(data + at), size - at);
  return c;
}

std::string checkDeliveries(const IntakeCase& c, const std::vector<Delivered>& delivered) {
  const std::vector<Chunk> chunks = expectedChunks(c.bytes);
  // Has to come first, as the comparisons below index both lists with one counter.
  if (delivered.size() != chunks.size())
    return std::to_string(delivered.size()) + " items for " + std::to_string(chunks.size()) +
           " chunks";
  for (size_t i = 0; i < delivered.size(); ++i) {
    if (!(delivered[i].format == c.analyzerFormat))
      return at(i, "not in the analyzer's format");
  }
  if (c.analyzerFormat.sampleRate != kInputRate)
    return checkResampled(c.analyzerFormat, chunks, delivered);
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (std::string problem = checkExact(c.analyzerFormat, chunks[i], delivered[i], i);
        !problem.empty())
      return problem;
  }
  return {};
}

std::string checkIntake(const IntakeCase& c) {
  Plumbing plumbing;
  if (!plumbing.ok())
    return "no pipe for standard input";
  // The flag belongs to the open pipe end, not to the descriptor number, so it still holds after
  // dup2 makes that end standard input. The write end stays blocking.
  if (c.nonBlocking && fcntl(plumbing.readEnd, F_SETFL, O_NONBLOCK) != 0)
    return "standard input could not be made non-blocking";
  // Shared, because the session's callbacks and the analyzer hold on to it as well.
  auto run = std::make_shared<RunState>();
  test::Script script;
  script.format = c.analyzerFormat;
  RecordingSpeech speech(script, run);

  std::string written;
  {
    StdoutCapture capture;
    Redirect input(STDIN_FILENO, plumbing.readEnd);
    Redirect errors(STDERR_FILENO, plumbing.discard);
    // No thread has started yet, so returning here just lets the destructors put everything back.
    if (!capture.ok() || !input.ok() || !errors.ok())
      return "standard descriptors could not be redirected";
    // Leaves descriptor 0 as the pipe's one read end. A second one would keep the pipe open after
    // input.restore(), and a writer blocked on a full pipe would never be released.
    close(plumbing.readEnd);
    plumbing.readEnd = -1;
    // feed takes over the write end; clearing the field keeps Plumbing from closing the same
    // number again.
    const int writeEnd = plumbing.writeEnd;
    plumbing.writeEnd = -1;
    std::thread writer(feed, writeEnd, std::cref(c));

    // Other threads may still own the session when the status arrives. The deleter runs when the
    // last owner lets go and signals after destruction is complete.
    std::shared_ptr<DictationSession> session(
        new DictationSession(speech, platform::makeAudioConverter,
                             [run](int status) { run->setStatus(status); }),
        [run](DictationSession* gone) {
          delete gone;
          run->setSessionGone();
        });
    session->startAsync();
    // Only setup logs; what follows may report on standard error.
    waitForSetup(*run);
    errors.restore();
    waitForEnd(*run);
    // Gives up this function's share, without which the wait below could not end.
    session.reset();
    waitForSessionGone(*run);
    input.restore();  // the last reader: a writer still going ends now
    writer.join();
    written = capture.take();
  }
  // Read without the lock: the session is gone and the writer joined, so no other thread uses the
  // record.
  if (run->status != 0)
    return "the run ended with status " + std::to_string(*run->status);
  if (std::string problem = checkStream(written); !problem.empty())
    return problem;
  return checkDeliveries(c, run->delivered);
}

}  // namespace tavrin::fuzz
