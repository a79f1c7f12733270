// Runs a fuzz target without libFuzzer, so the sanitizer build checks it in
// every CI run: each corpus file is fed as is, then deterministic mutations
// of the corpus (byte flips, splices, dialect words, deep nesting) for
// QEL_FUZZ_MUTATIONS rounds (default 3000).
//
//   <target>_replay <corpus dir or file>...
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

// Defined by the fuzz target linked with this main; the name and signature are the ones libFuzzer
// calls.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

// Passes the length along, so NUL bytes inside the input reach the target. The return value is
// ignored: a finding shows only when the target ends the process.
void run(const std::string& input) {
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(input.data()), input.size());
}

// Binary mode keeps line endings as stored. A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Openers, quotes and calls are left unclosed, so one insertion can unbalance a statement. The
// long integer is 2^63, one past the largest signed 64-bit value.
const char* const kFragments[] = {" SELECT ",
                                  " FROM ",
                                  " WHERE ",
                                  " AND ",
                                  " OR ",
                                  " NOT ",
                                  " IN (",
                                  " LIKE ",
                                  " IS NULL",
                                  " GROUP BY ",
                                  " HAVING COUNT(*) > ",
                                  " ORDER BY ",
                                  " LIMIT ?",
                                  " OFFSET 1",
                                  "(",
                                  ")",
                                  ",",
                                  "'",
                                  "X'",
                                  "[",
                                  "]",
                                  "--",
                                  "\n",
                                  "?",
                                  ":p",
                                  "=",
                                  "<>",
                                  "==",
                                  "!",
                                  "1.5",
                                  "9223372036854775808",
                                  "COALESCE(",
                                  "datetime(",
                                  "excluded.",
                                  "COUNT(*)",
                                  ";",
                                  "\xC3\xA9",
                                  "\xE3\x80\x80",
                                  "\xFF",
                                  " UNION ",
                                  " OVER (",
                                  "t.a",
                                  " AS ",
                                  "EXPLAIN ",
                                  "CREATE TABLE t (a ",
                                  "ALTER TABLE t DROP "};

// Applies one to four edits to a copy of the seed. The result depends only on the seed and the
// generator's state, so adding or removing a draw changes the inputs that follow.
std::string mutate(const std::string& seed, std::mt19937_64& rng) {
  std::string out = seed;
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int e = 0; e < edits; ++e) {
    // Ranges from 0 to the size inclusive, so that insertions can also append at the end.
    size_t at = out.empty() ? 0 : rng() % (out.size() + 1);
    switch (rng() % 6) {
      case 0:  // flip a byte
        if (!out.empty()) out[rng() % out.size()] = static_cast<char>(rng() & 0xFF);
        break;
      case 1:  // delete a run
        // Stepping back one keeps the position on an existing byte, and erase cuts the count at
        // the end. With 5 bytes and at = 5, deletion starts at index 4 and removes one byte,
        // whatever length was drawn.
        if (!out.empty()) out.erase(at > 0 ? at - 1 : 0, 1 + rng() % 8);
        break;
      case 2:
      case 3:  // insert a dialect fragment
        out.insert(at, kFragments[rng() % std::size(kFragments)]);
        break;
      case 4: {  // repeat a fragment, for nesting and long lists
        std::string fragment = kFragments[rng() % std::size(kFragments)];
        std::string repeated;
        // Up to 300 copies in one edit, enough to pass both the 50-level group limit and the
        // 256-level COALESCE limit.
        for (size_t i = 0, n = 1 + rng() % 300; i < n; ++i) repeated += fragment;
        out.insert(at, repeated);
        break;
      }
      case 5:  // truncate
        // Never lengthens the string, as at is at most its size.
        out.resize(at);
        break;
    }
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> corpus;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    if (std::filesystem::is_directory(path)) {
      // Takes the directory's own regular files and does not descend into subdirectories.
      for (const auto& entry : std::filesystem::directory_iterator(path)) {
        if (entry.is_regular_file()) corpus.push_back(read_file(entry.path()));
      }
    } else {
      corpus.push_back(read_file(path));
    }
  }
  // Stored inputs run first and unchanged, so a failure on one of them shows before any mutation
  // is tried.
  for (const std::string& input : corpus) run(input);

  long rounds = 3000;
  // A value of 0 turns the mutations off, and so does text without a leading number, which strtol
  // reads as 0.
  if (const char* env = std::getenv("QEL_FUZZ_MUTATIONS")) rounds = std::strtol(env, nullptr, 10);
  // The fixed seed makes the generator deliver the same sequence in every run.
  std::mt19937_64 rng(20261212);
  // The emptiness test also protects the modulo by corpus.size() below from dividing by zero.
  for (long round = 0; round < rounds && !corpus.empty(); ++round) {
    run(mutate(corpus[rng() % corpus.size()], rng));
  }
  std::printf("replayed %zu corpus inputs and %ld mutations\n", corpus.size(), rounds);
  return 0;
}
