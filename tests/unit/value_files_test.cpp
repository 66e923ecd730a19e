// Reading and writing value files: whole contents, exclusive opening, and a distinct clear error for each way
// a file can be unavailable, with nothing changed or left behind by a failure.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

#include "foundation/value_files.hpp"

namespace Varnel::Ldap {
namespace {

namespace fs = std::filesystem;

// Reads the whole file as raw bytes. A file that cannot be opened yields no bytes rather than an
// error, so callers compare contents rather than checking for failure.
ByteArray contentOf(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return ByteArray(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Truncates or creates the file before writing. A failed ASSERT here returns only from this
// helper, so the calling test goes on and its later expectations report the mismatch.
void writeContent(const fs::path& path, const ByteArray& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    ASSERT_TRUE(out.good()) << path;
}

std::size_t openDescriptors() {
    // Counts the entries of /proc/self/fd. The listing's own descriptor is among them, so only the
    // difference between two counts taken the same way is meaningful.
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator()));
}

// True when nobody holds the file: proves that the library closed what it opened.
bool lockIsFree(const fs::path& path) {
    // A file that cannot be opened counts as held, so a missing file never passes as free.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // flock conflicts between separate open file descriptions, so this fails while any other
    // descriptor holds the lock. Closing below drops the lock taken here.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

struct FileFailure {
    // The message from e.what(); empty when nothing was thrown.
    int error = 0;  // errno of the filesystem_error, 0 when nothing was thrown
    std::string what;
};

// Catches only filesystem_error; any other exception reaches the caller. A normal return gives {0,
// ""}, so error 0 means the operation succeeded.
FileFailure failureOf(const std::function<void()>& operation) {
    try {
        operation();
    } catch (const fs::filesystem_error& e) {
        return {e.code().value(), e.what()};
    }
    return {};
}

// Runs `operation` the way an ordinary user would. Root may write any file whatever its mode, so as root the
// operation runs in a child process that first gives up its privileges for those of "nobody".
std::optional<FileFailure> failureAsOrdinaryUser(const std::function<void()>& operation) {
    if (::geteuid() != 0) return failureOf(operation);
    int channel[2];
    // A failed pipe or fork gives nullopt, which the callers turn into a skipped test, not a
    // failure.
    if (::pipe(channel) != 0) return std::nullopt;
    const pid_t child = ::fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        ::close(channel[0]);
        // Supplementary groups and the group id are changed before the user id, because once the
        // user id is dropped they can no longer be changed. Exit code 120 tells the parent that
        // privileges could not be dropped.
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(120);
        FileFailure failure;
        // failureOf lets non-filesystem exceptions through; these become exit code 121. _exit
        // skips the copied process's exit handlers and stdio flushing.
        try {
            failure = failureOf(operation);
        } catch (...) {
            ::_exit(121);
        }
        // Report format: the errno in decimal, a newline, then the message, for example an EACCES
        // code followed by a text containing "no permission". A short single write gives exit code
        // 122.
        const std::string report = std::to_string(failure.error) + "\n" + failure.what;
        const ssize_t written = ::write(channel[1], report.data(), report.size());
        ::_exit(written == static_cast<ssize_t>(report.size()) ? 0 : 122);
    }
    ::close(channel[1]);
    std::string report;
    char buffer[512];
    // Reads until end-of-file, retrying reads interrupted by a signal and stopping on any other
    // error.
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        report.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    // A child killed by a signal, or one that could not drop privileges, yields nullopt and so a
    // skip.
    if (!WIFEXITED(status) || WEXITSTATUS(status) == 120) return std::nullopt;
    // Exit codes 121 and 122 are reported as non-fatal failures, and whatever report arrived is
    // still parsed.
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the child failed in an unexpected way";
    const std::size_t newline = report.find('\n');
    // A report without a newline, such as the empty one after exit code 121, becomes error -1 with
    // the raw text.
    if (newline == std::string::npos) return FileFailure{-1, report};
    return FileFailure{std::atoi(report.substr(0, newline).c_str()), report.substr(newline + 1)};
}

class ValueFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "varnel-files-XXXXXX").string();
        // mkdtemp creates the folder and overwrites the XXXXXX in the buffer, so pattern then
        // holds the real path.
        ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
        m_dir = pattern;
        // An ordinary user must reach the files (mkdtemp makes the folder private to its owner).
        fs::permissions(m_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    }
    void TearDown() override {
        std::error_code ignored;
        // Errors are ignored so a failing cleanup never fails the test.
        fs::remove_all(m_dir, ignored);
    }

    fs::path path(const std::string& name) const { return m_dir / name; }

    // Every file under the folder with its bytes, and the number of open descriptors: a failed operation
    // must change neither.
    std::pair<std::map<fs::path, ByteArray>, std::size_t> snapshot() const {
        std::map<fs::path, ByteArray> files;
        for (const auto& entry : fs::recursive_directory_iterator(m_dir)) {
            // Folders and the pipe are recorded with no bytes. Checking is_regular_file avoids
            // opening the pipe, which would block. Entries that are added or removed show up as
            // well as changed contents.
            files[entry.path()] = entry.is_regular_file() ? contentOf(entry.path()) : ByteArray{};
        }
        return {files, openDescriptors()};
    }

    fs::path m_dir;
};

TEST_F(ValueFileTest, EachUnavailableFileIsADistinctClearErrorThatChangesNothing) {
    const ByteArray old{'o', 'l', 'd'};
    const ByteArray fresh{'n', 'e', 'w'};
    writeContent(path("locked"), old);
    writeContent(path("present"), old);
    // The holder's exclusive lock stays held for the whole loop, so both locked-file cases meet a
    // lock taken by another open.
    const int holder = ::open(path("locked").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(holder, 0);
    ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
    // The pipe has no writer, so opening it for reading would block.
    ASSERT_EQ(::mkfifo(path("pipe").c_str(), 0600), 0);
    fs::create_directory(path("folder"));

    const struct {
        const char* label;
        fs::path file;
        bool write;
        // Expected errno; reason is a phrase the message must contain.
        int error;
        const char* reason;
    } cases[] = {
        {"read of a missing file", path("missing"), false, ENOENT, "the file does not exist"},
        {"read in a missing folder", path("nowhere") / "value", false, ENOENT, "the folder does not exist"},
        {"write in a missing folder", path("nowhere") / "value", true, ENOENT, "the folder does not exist"},
        {"read below a file", path("present") / "value", false, ENOTDIR, "not a folder"},
        {"read of a file locked by another opener", path("locked"), false, EWOULDBLOCK, "in use by another opener"},
        // The lock is checked before the file is truncated: the holder's bytes survive.
        {"write of a file locked by another opener", path("locked"), true, EWOULDBLOCK, "in use by another opener"},
        {"read of a folder", path("folder"), false, EISDIR, "is a folder"},
        {"write of a folder", path("folder"), true, EISDIR, "is a folder"},
        // A pipe would block the read or never end it.
        {"read of a pipe", path("pipe"), false, EINVAL, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto before = snapshot();
        const FileFailure failure = failureOf([&] {
            if (c.write) {
                WriteToFile(c.file.string(), fresh);
            } else {
                ReadFile(c.file.string());
            }
        });
        EXPECT_EQ(failure.error, c.error) << failure.what;
        EXPECT_NE(failure.what.find(c.reason), std::string::npos) << failure.what;
        // Every message must name the file and the direction of the operation.
        EXPECT_NE(failure.what.find(c.file.string()), std::string::npos) << "names the file: " << failure.what;
        EXPECT_NE(failure.what.find(c.write ? "write" : "read"), std::string::npos) << failure.what;
        EXPECT_EQ(snapshot(), before) << "files or descriptors changed";
    }
    ::close(holder);
    // Checked again once the holder is closed: the refused write left the old bytes.
    EXPECT_EQ(contentOf(path("locked")), old);
}

TEST_F(ValueFileTest, ReadOnlyFileIsRefusedForReadingAndWriting) {
    const ByteArray old{1, 2, 3};
    writeContent(path("readonly"), old);
    // The mode is r--r--r--. Root ignores it, so the operation goes through failureAsOrdinaryUser.
    fs::permissions(path("readonly"), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    for (const bool write : {false, true}) {
        SCOPED_TRACE(write ? "write" : "read");
        const auto failure = failureAsOrdinaryUser([&] {
            if (write) {
                WriteToFile(path("readonly").string(), ByteArray{9});
            } else {
                ReadFile(path("readonly").string());
            }
        });
        // GTEST_SKIP returns from the test body, so the remaining mode is not tried either.
        if (!failure) GTEST_SKIP() << "this process cannot take the privileges of an ordinary user";
        // Reading and writing expect the same errno and wording.
        EXPECT_EQ(failure->error, EACCES) << failure->what;
        EXPECT_NE(failure->what.find("no permission"), std::string::npos) << failure->what;
        EXPECT_NE(failure->what.find(path("readonly").string()), std::string::npos) << failure->what;
        EXPECT_EQ(contentOf(path("readonly")), old);
    }
}

TEST_F(ValueFileTest, FileOfTwoGibibytesOrMoreIsRefusedBeforeReading) {
    // Sparse files cost no disk. 2^32 and 2^32 + 10 would pass as 0 and 10 bytes through a 32-bit length.
    for (const off_t size : {off_t{1} << 31, off_t{1} << 32, (off_t{1} << 32) + 10}) {
        SCOPED_TRACE(size);
        const fs::path file = path("large");
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0);
        // ftruncate extends the freshly truncated file to the full size without writing data.
        ASSERT_EQ(::ftruncate(fd, size), 0);
        ::close(fd);
        const std::size_t descriptors = openDescriptors();
        const FileFailure failure = failureOf([&] { ReadFile(file.string()); });
        EXPECT_EQ(failure.error, EFBIG) << failure.what;
        EXPECT_NE(failure.what.find("2 GiB or larger"), std::string::npos) << failure.what;
        EXPECT_EQ(openDescriptors(), descriptors);
        EXPECT_TRUE(lockIsFree(file)) << "the refused file was left open";
        // The refused read left the size unchanged.
        EXPECT_EQ(static_cast<off_t>(fs::file_size(file)), size);
    }
}

TEST_F(ValueFileTest, BytesRoundTripUnchangedAndTheFileIsReleased) {
    ByteArray everyByte(256);
    // Values 0 to 255, so every byte value appears, zero included.
    for (std::size_t i = 0; i < everyByte.size(); ++i) everyByte[i] = static_cast<std::uint8_t>(i);
    // Larger than any single buffer of the read loop, with a length that is no power of two.
    ByteArray large((1u << 20) + 3);
    std::uint32_t x = 12345;
    // A linear congruential generator with a fixed seed, taking the top eight bits of each state.
    // The bytes are irregular but the same on every run. The length is 1048579.
    for (auto& byte : large) byte = static_cast<std::uint8_t>((x = x * 1103515245u + 12345u) >> 24);

    for (const ByteArray* bytes : {&everyByte, &large}) {
        SCOPED_TRACE(bytes->size());
        const fs::path file = path("value.bin");
        // The same file is reused, so the second write also replaces the first, longer-lived
        // content.
        WriteToFile(file.string(), *bytes);
        EXPECT_EQ(contentOf(file), *bytes) << "what the file really holds";
        EXPECT_TRUE(lockIsFree(file)) << "the written file was left open";
        EXPECT_EQ(ReadFile(file.string()), *bytes);
        EXPECT_TRUE(lockIsFree(file)) << "the read file was left open";
    }
}

TEST_F(ValueFileTest, EmptyFileReadsAsNoBytes) {
    // Writing an empty array leaves an existing file of length zero.
    writeContent(path("empty"), {});
    EXPECT_TRUE(ReadFile(path("empty").string()).empty());
}

TEST_F(ValueFileTest, WriteReplacesTheWholeContent) {
    const struct {
        const char* label;
        ByteArray before;
        ByteArray written;
    } cases[] = {
        {"shorter over longer", ByteArray(100, 'x'), {'a', 'b', 'c'}},
        {"nothing over something", ByteArray(100, 'x'), {}},
        {"longer over shorter", {'a'}, ByteArray(5000, 'y')},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Each case resets the file to its before-content with the helper, not the library.
        writeContent(path("value"), c.before);
        WriteToFile(path("value").string(), c.written);
        EXPECT_EQ(contentOf(path("value")), c.written);
    }
}

TEST_F(ValueFileTest, WriteCreatesAMissingFileWithTheUsualMode) {
    // With umask 022, mode 0644 results when the library asks for 0644 or 0666, and not when it
    // asks for something narrower such as 0600.
    const mode_t previous = ::umask(022);
    WriteToFile(path("new").string(), ByteArray{7});
    ::umask(previous);
    EXPECT_EQ(contentOf(path("new")), ByteArray{7});
    struct stat status {};
    ASSERT_EQ(::stat(path("new").c_str(), &status), 0);
    // Masking with 07777 drops the file-type bits and keeps the permission, setuid, setgid and
    // sticky bits.
    EXPECT_EQ(status.st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace Varnel::Ldap
