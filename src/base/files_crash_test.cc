#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <random>
#include <string>
#include <thread>

#include "base/files.h"
#include "base/testing.h"

// An atomic write interrupted the two ways a computer interrupts one: the disk fills part way
// through, and the process is killed outright. Each runs in a child process (hence the suite's
// name: gtest runs forking suites first, before any thread exists).

namespace vorel {
namespace {

// Runs `body` in a child and returns its exit status (-1 when it did not exit normally).
template <typename Body>
int inChild(Body body) {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(body());
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(AtomicWriteDeathTest, ADiskFullPartWayLeavesTheOldFileAndNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("voreld.json");
  ASSERT_FALSE(writeFile(path, "old"));
  const std::string next(64 * 1024, 'n');
  // The file size limit stops the write after its first 4 KiB, as a full disk does (EFBIG there,
  // ENOSPC here: both a failed write after part of the data went out).
  int status = inChild([&] {
    ::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{4096, 4096};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    Error err = writeFileAtomic(path, next);
    return err && err.text().starts_with("write " + path + ".tmp: ") ? 0 : 1;
  });
  ASSERT_EQ(status, 0) << "the write did not fail part way";
  EXPECT_EQ(*readFile(path), "old");
  EXPECT_FALSE(fileExists(path + ".tmp")) << "the part-written temporary file was left behind";
}

TEST(AtomicWriteDeathTest, AKillAtAnyMomentLeavesTheOldOrTheNewWhole) {
  TempDir dir;
  const std::string path = dir.file("voreld.json");
  // Large enough that a save takes a while (with its flushes), so most kills land inside one.
  const std::string a(256 * 1024, 'a'), b(256 * 1024, 'b');
  ASSERT_FALSE(writeFileAtomic(path, a));
  std::mt19937 random(std::random_device{}());
  int midSave = 0;
  for (int round = 0; round < 40; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(ready[0]);
      (void)!::write(ready[1], "x", 1);
      for (int i = 0;; ++i) (void)writeFileAtomic(path, i % 2 ? a : b);
    }
    ::close(ready[1]);
    char x;
    ASSERT_EQ(::read(ready[0], &x, 1), 1);
    ::close(ready[0]);
    std::this_thread::sleep_for(std::chrono::microseconds(random() % 5000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));

    Result<std::string> now = readFile(path);
    ASSERT_TRUE(now) << now.error().text();
    ASSERT_TRUE(*now == a || *now == b) << "round " << round << ": " << now->size() << " bytes, mixed or cut";
    if (fileExists(path + ".tmp")) ++midSave;
  }
  EXPECT_GT(midSave, 0) << "no kill landed during a save, so the test showed nothing";
  // What a kill leaves is only the temporary file, which the next save takes over and renames.
  ASSERT_FALSE(writeFileAtomic(path, "after"));
  EXPECT_EQ(*readFile(path), "after");
  EXPECT_FALSE(fileExists(path + ".tmp"));
}

}  // namespace
}  // namespace vorel
