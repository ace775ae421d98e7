// The _lopen family on real files: nothing created or truncated, short transfers
// completed, positions that cannot be reported refused.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/windows.h"

namespace {

// Gives each test a fresh temporary folder, deleted with its contents afterwards. The tests write
// a file with put, work on it through the handle functions, and read it back with slurp, which
// opens the file separately and so sees what has really reached it.
class FileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a modifiable array.
    char tmpl[] = "/tmp/qvo-file-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  std::string put(const std::string& name, const std::string& bytes) {
    std::string p = dir_ + "/" + name;
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before the path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  static std::string slurp(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  std::string dir_;
};

TEST_F(FileTest, OpenNeverCreatesNorTruncates) {
  std::string missing = dir_ + "/missing.bmp";
  for (int mode : {OF_READ, OF_WRITE, OF_READWRITE}) {
    EXPECT_EQ(_lopen(missing.c_str(), mode), HFILE_ERROR) << mode;
    EXPECT_NE(access(missing.c_str(), F_OK), 0) << mode;
  }
  std::string p = put("a.bmp", "BM0123456789");
  for (int mode : {OF_READ, OF_WRITE, OF_READWRITE}) {
    HFILE f = _lopen(p.c_str(), mode);
    ASSERT_NE(f, HFILE_ERROR) << mode;
    // The handle is an ordinary descriptor, so fcntl applies to it. The flag keeps it from passing
    // to programs started with exec.
    EXPECT_TRUE(fcntl(f, F_GETFD) & FD_CLOEXEC);
    // Moving by 0 from the current position reports that position.
    EXPECT_EQ(_llseek(f, 0, 1), 0) << "opens at offset 0";
    EXPECT_EQ(_lclose(f), 0);
    EXPECT_EQ(slurp(p), "BM0123456789") << mode;
  }
}

TEST_F(FileTest, OpenRefusesWhatIsNotAFile) {
  std::string p = put("a.bmp", "x");
  // The modes are 0, 1 and 2, so 3 is the first value outside them.
  EXPECT_EQ(_lopen(p.c_str(), 3), HFILE_ERROR) << "no such mode";
  EXPECT_EQ(_lopen(nullptr, OF_READ), HFILE_ERROR);
  EXPECT_EQ(_lopen(dir_.c_str(), OF_READ), HFILE_ERROR) << "a folder";
  std::string fifo = dir_ + "/fifo.bmp";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A plain blocking open of a FIFO for reading waits for a writer, and there is none here.
  EXPECT_EQ(_lopen(fifo.c_str(), OF_READ), HFILE_ERROR) << "a FIFO, without hanging";
}

TEST_F(FileTest, ModesAreHonoured) {
  std::string p = put("a.bmp", "abcd");
  HFILE r = _lopen(p.c_str(), OF_READ);
  // The two families report a refused write differently: _lwrite returns 0, crt::_write returns
  // -1.
  EXPECT_EQ(_lwrite(r, "zz", 2), 0u);
  EXPECT_EQ(crt::_write(r, "zz", 2), -1);
  _lclose(r);
  HFILE w = _lopen(p.c_str(), OF_WRITE);
  char c;
  EXPECT_EQ(_lread(w, &c, 1), 0u);
  EXPECT_EQ(_lwrite(w, "zz", 2), 2u);
  _lclose(w);
  // Writing two bytes over "abcd" leaves the last two, since opening for writing does not
  // truncate.
  EXPECT_EQ(slurp(p), "zzcd");
}

TEST_F(FileTest, ReadsReturnWhatArrived) {
  std::string p = put("a.bmp", "0123456789");
  HFILE f = _lopen(p.c_str(), OF_READ);
  char buf[16] = {};
  EXPECT_EQ(_lread(f, buf, 4), 4u);
  EXPECT_EQ(std::string(buf, 4), "0123");
  EXPECT_EQ(_lread(f, buf, 16), 6u) << "fewer at the end of the file";
  EXPECT_EQ(_lread(f, buf, 16), 0u);
  // A negative length is an error, unlike the 0 that marks the end of the file.
  EXPECT_EQ(_hread(f, buf, -1), HFILE_ERROR);
  _lclose(f);
}

// The writer sends 20 bytes as five pieces of 4 with pauses between them. A single system read
// could return with the first piece, so _lread has to go on reading until it has the count asked
// for.
TEST_F(FileTest, ShortTransfersAreCompleted) {
  // A pipe delivers in pieces; the handle is a plain descriptor like any other.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  std::thread writer([w = fds[1]] {
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      EXPECT_EQ(write(w, "abcd", 4), 4);
    }
    // Closing the write end lets a reader that wants more see the end of the data and not wait
    // forever.
    close(w);
  });
  char buf[32] = {};
  EXPECT_EQ(_lread(fds[0], buf, 20), 20u);
  // A thread must be joined before its object is destroyed, or the process terminates.
  writer.join();
  EXPECT_EQ(std::string(buf), "abcdabcdabcdabcdabcd");
  close(fds[0]);
}

TEST_F(FileTest, HugeReadCrossesSegments) {
  std::string bytes(300000, '\0');
  // The i / 251 term makes bytes 65536 apart differ. The i * 7 part repeats at that distance, but
  // the quotient grows by 261 or 262, which changes the byte by 5 or 6, so an offset that wrapped
  // at 64K would show.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = char(i * 7 + i / 251);
  std::string p = put("big.bmp", bytes);
  HFILE f = _lopen(p.c_str(), OF_READ);
  std::vector<char> buf(bytes.size() + 10);
  // Asks for 10 bytes more than the file holds, so the result must be the count read.
  EXPECT_EQ(_hread(f, buf.data(), LONG(buf.size())), LONG(bytes.size()));
  EXPECT_EQ(std::string(buf.data(), bytes.size()), bytes);
  _lclose(f);
}

TEST_F(FileTest, SeekOrigins) {
  std::string p = put("a.bmp", "0123456789");
  HFILE f = _lopen(p.c_str(), OF_READ);
  // The cases run in order on one handle, each from where the last success left it. After 15, the
  // failed -1 changes nothing, so -20 from the current position would land at -5 and is refused.
  // INT32_MAX from the end would be past what a LONG can report.
  struct Case {
    LONG offset;
    int origin;
    LONG result;  // and the position afterwards, unless HFILE_ERROR (then unchanged)
  } cases[] = {
      {4, 0, 4},
      {-2, 1, 2},
      {3, 1, 5},
      {-1, 2, 9},
      {0, 2, 10},
      {5, 2, 15},  // past the end is allowed
      {-1, 0, HFILE_ERROR},
      {-20, 1, HFILE_ERROR},
      {0, 3, HFILE_ERROR},
      {INT32_MAX, 2, HFILE_ERROR},
  };
  LONG pos = 0;
  for (const Case& c : cases) {
    EXPECT_EQ(_llseek(f, c.offset, c.origin), c.result) << c.offset << " from " << c.origin;
    if (c.result != HFILE_ERROR) pos = c.result;
    // Asks the system directly, so a refused seek that had moved the file all the same would be
    // caught.
    EXPECT_EQ(lseek(f, 0, SEEK_CUR), pos);
  }
  _lclose(f);
}

TEST_F(FileTest, RunTimeWriteIsUnbufferedAndClosesOnce) {
  std::string p = put("a.bmp", "0123456789");
  HFILE f = _lopen(p.c_str(), OF_READWRITE);
  _llseek(f, 3, 0);
  EXPECT_EQ(crt::_write(f, "ab\n\r", 4), 4);
  // Read back while the handle is still open, so bytes held in a buffer would be missing. The four
  // bytes replace offsets 3 to 6, with no line-end translation.
  EXPECT_EQ(slurp(p), "012ab\n\r789") << "visible at once, bytes as given";
  EXPECT_EQ(crt::_close(f), 0);
  EXPECT_EQ(crt::_close(f), -1);
  // Both families share the handle, so one closed by crt::_close is closed for _lclose too.
  EXPECT_EQ(_lclose(f), HFILE_ERROR);
}

}  // namespace

namespace {

// Root passes the system's own permission check, so the refusal has to come from the file's mode
// bits. The owner's write bit decides: 0466 lets group and others write but not the owner, and is
// refused.
TEST(ReadOnlyFile, IsNotOpenedForWritingEvenByRoot) {
  char tmpl[] = "/tmp/qvo-file-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  struct Case {
    mode_t mode;
    bool writable;
  } cases[] = {{0444, false}, {0400, false}, {0466, false}, {0644, true}, {0200, true}};
  for (const Case& c : cases) {
    std::string p = dir + "/qvopic1.bmp";
    std::ofstream(p, std::ios::binary) << "BM0123456789";
    chmod(p.c_str(), c.mode);
    for (int mode : {OF_WRITE, OF_READWRITE}) {
      HFILE f = _lopen(p.c_str(), mode);
      EXPECT_EQ(f != HFILE_ERROR, c.writable) << std::oct << c.mode << " mode " << mode;
      if (f != HFILE_ERROR) _lclose(f);
    }
    // The read check applies where the owner's read bit is set, which leaves out 0200.
    if (c.mode & 0400) {
      HFILE f = _lopen(p.c_str(), OF_READ);
      EXPECT_NE(f, HFILE_ERROR) << std::oct << c.mode << " can still be read";
      _lclose(f);
    }
    // The next round creates the file anew. An ordinary user could not open one left read-only for
    // writing, while removing it needs rights on the folder alone.
    unlink(p.c_str());
  }
  rmdir(dir.c_str());
}

}  // namespace
