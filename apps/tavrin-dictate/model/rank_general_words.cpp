// Ranks the words of the stock dictionary by how likely the general
// language model finds each on its own, for keeping only the likeliest:
//
//   rank-general-words LANGUAGE_MODEL DICTIONARY
//
// Prints "WORD<TAB>LOG10 PROBABILITY" for every word of DICTIONARY (its
// alternative pronunciations "word(2)" counted as the word) that the
// language model knows, likeliest first; ties keep the dictionary's order.
// Words the model does not know are left out: the decoder never
// hypothesises them with that model. Exit status 2 on a usage error, 1
// when a file cannot be read.
#include <sphinxbase/err.h>
#include <sphinxbase/logmath.h>
#include <sphinxbase/ngram_model.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

struct LogMathFree {
  void operator()(logmath_t* math) const { logmath_free(math); }
};
struct ModelFree {
  void operator()(ngram_model_t* model) const { ngram_model_free(model); }
};

// The dictionary's words once each, in its order, without the "(N)" of
// alternative pronunciations; empty when it cannot be read.
std::vector<std::string> dictionaryWords(const char* path, bool& readable) {
  std::ifstream in(path);
  readable = in.is_open();
  std::vector<std::string> words;
  std::unordered_set<std::string> seen;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string word;
    if (!(fields >> word) || word[0] == '#')
      continue;
    const size_t open = word.find('(');
    if (open != std::string::npos && open > 0 && word.back() == ')')
      word.resize(open);
    if (seen.insert(word).second)
      words.push_back(word);
  }
  readable = readable && !in.bad();
  return words;
}

struct Ranked {
  std::string word;
  int32 score;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: rank-general-words LANGUAGE_MODEL DICTIONARY\n";
    return 2;
  }
  err_set_logfp(nullptr);
  bool readable = false;
  const std::vector<std::string> words = dictionaryWords(argv[2], readable);
  if (!readable || words.empty()) {
    std::cerr << "rank-general-words: cannot read the dictionary " << argv[2] << "\n";
    return 1;
  }
  // The base 1.0001 of the decoder's own tables; the scores are printed
  // as base-10 logarithms, whatever the base.
  std::unique_ptr<logmath_t, LogMathFree> math(logmath_init(1.0001, 0, 0));
  std::unique_ptr<ngram_model_t, ModelFree> model(
      math ? ngram_model_read(nullptr, argv[1], NGRAM_AUTO, math.get()) : nullptr);
  if (!model) {
    std::cerr << "rank-general-words: cannot read the language model " << argv[1] << "\n";
    return 1;
  }
  const int32 unknown = ngram_unknown_wid(model.get());
  std::vector<Ranked> ranked;
  for (size_t i = 0; i < words.size(); ++i) {
    const int32 id = ngram_wid(model.get(), words[i].c_str());
    if (id == unknown || id < 0)
      continue;
    int32 used = 0;
    ranked.push_back({words[i], ngram_ng_score(model.get(), id, nullptr, 0, &used)});
  }
  std::stable_sort(ranked.begin(), ranked.end(),
                   [](const Ranked& a, const Ranked& b) { return a.score > b.score; });
  for (const Ranked& r : ranked)
    std::printf("%s\t%.4f\n", r.word.c_str(), logmath_log_to_log10(math.get(), r.score));
  return std::fflush(stdout) == 0 && !std::ferror(stdout) ? 0 : 1;
}
