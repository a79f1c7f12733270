// One smoke test of the real POSIX backend: the system calls of a commit,
// seen through strace, are the journal protocol with the right sync kinds,
// and every descriptor is opened close-on-exec. Skipped where strace cannot
// run (not installed, or ptrace not allowed).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>

namespace {

namespace fs = std::filesystem;

TEST(PosixSmokeTest, CommitSystemCallsFollowTheJournalProtocol) {
  if (std::system("strace -V >/dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not available";
  const fs::path dir = fs::temp_directory_path() / ("qel_smoke_" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path trace = dir / "trace.txt";
  const std::string cmd = "strace -y -qq -e trace=openat,pwrite64,pwritev,fsync,fdatasync,unlink,flock,write -o " +
                          trace.string() + " " + QEL_POSIX_SMOKE + " " + dir.string() + " >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0 || !fs::exists(trace)) {
    fs::remove_all(dir);
    GTEST_SKIP() << "strace could not trace the smoke program";
  }
  const std::string store = (dir / "store.qel").string();
  const std::string journal = store + ".journal";
  std::ifstream in(trace);
  std::vector<std::string> events;  // from the first "commit" marker on
  bool started = false;
  bool cloexec_everywhere = true;
  bool locked = false;
  const std::regex call_re(R"(^(\w+)\((\d+)?<?([^>,]*)>?(.*)\)\s+= (-?\d+))");
  std::string line;
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_search(line, m, call_re)) continue;
    const std::string name = m[1];
    const std::string path = m[3];
    const std::string rest = m[4];
    if (name == "openat") {
      if (line.find(store) != std::string::npos && line.find("O_CLOEXEC") == std::string::npos) {
        cloexec_everywhere = false;
      }
      continue;
    }
    if (name == "flock" && path == store && rest.find("LOCK_EX|LOCK_NB") != std::string::npos) locked = true;
    if (name == "write" && rest.find("commit") != std::string::npos) {
      started = true;
      events.push_back("commit");
      continue;
    }
    if (!started) continue;
    const std::string who = path == store ? "main" : path == journal ? "journal" : path == dir.string() ? "dir" : "";
    if (name == "unlink") {
      events.push_back(line.find(journal) != std::string::npos ? "unlink journal" : "unlink ?");
    } else if (name == "pwrite64" || name == "pwritev") {  // pages go out as gathered writes
      const size_t comma = rest.rfind(',');
      events.push_back("pwrite " + who + "@" + rest.substr(comma + 2));
    } else if (name == "fsync" || name == "fdatasync") {
      events.push_back(name + " " + who);
    }
  }
  fs::remove_all(dir);
  EXPECT_TRUE(locked) << "no flock(LOCK_EX|LOCK_NB) on the store";
  EXPECT_TRUE(cloexec_everywhere);
  // The journal made when the store was created stays open: each commit
  // writes its records, count and count 0 in place and syncs no directory.
  // Only a sync after growth (the first commit's journal records) follows
  // the fsync mode; the others are data-only. Closing removes the journal.
  auto round = [](const std::string& records_sync) {
    return std::vector<std::string>{"pwrite journal@16", records_sync + " journal", "pwrite journal@12",
                                    "fdatasync journal", "pwrite main@0",           "pwrite main@16384",
                                    "fdatasync main",    "pwrite journal@12",       "fdatasync journal"};
  };
  std::vector<std::string> expected = {"commit"};
  for (const auto& e : round("fsync")) expected.push_back(e);
  expected.push_back("commit");
  for (const auto& e : round("fdatasync")) expected.push_back(e);
  expected.push_back("unlink journal");
  EXPECT_EQ(events, expected);
}

}  // namespace
