// Python 2.7's built-in file object, as open(path, "rb"), read() and close() use it.
#pragma once

#include "native/mirror/host_error.hpp"

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace velquist::native::mirror {

// The IOError that open(path, mode) raises when the underlying open fails with error:
// the errno and the path, except that EINVAL reads "invalid mode ('rb') or filename".
Host_error open_error(int error, const char* mode, std::string_view path);

// What file.read() with no size asks of the descriptor underneath it.
class Read_descriptor {
public:
    Read_descriptor() = default;
    Read_descriptor(const Read_descriptor&) = default;
    Read_descriptor& operator=(const Read_descriptor&) = default;
    virtual ~Read_descriptor() = default;

    // As read(2): the count, 0 at the end, or -1 with errno set.
    virtual ssize_t read(char* buffer, std::size_t size) = 0;
    // The size fstat gives, when fstat succeeds and the descriptor can seek.
    virtual std::optional<std::uint64_t> seekable_size() = 0;
};

// How a read that comes short of what was asked, bringing what was read to exactly the
// size the descriptor's fstat gave, is taken.
enum class Short_at_size {
    // As fread takes it: read again, until a read returns 0, for the file may have grown.
    reads_on,
    // As the end. Only for a regular file whose size is the length of its content, whose
    // bytes count only once a stat, before they are used, shows it the same file, of the
    // same size and unchanged since before the read began: a file that grew after the
    // read then fails that stat, and the read that would have returned 0 says nothing
    // more.
    ends,
};

// file.read() with no size, handed out piece by piece so that a file of any size
// streams through a small buffer. fileobject.c reads by calls of fread into a
// buffer it grows: the first is the file's size plus one byte, or 8 KiB when the
// size says nothing; each next one is sized again the same way, or doubles up to
// 512 KiB and then grows by 512 KiB. A call of fread cut short by a failing read
// returns what it has, and read() then ends, without error, on the bytes it holds;
// only a failure before anything of that call was read raises IOError (EAGAIN after
// earlier bytes ends it too). Pieces never reach past the end of a call, so the
// reads made are the ones fread makes, not counting stdio's own block buffering;
// with Short_at_size::ends, less the last one that returns 0 where it is spared.
class Whole_read {
public:
    explicit Whole_read(Read_descriptor& descriptor,
                        Short_at_size short_at_size = Short_at_size::reads_on);

    // Up to size bytes more; 0 once read() would have returned. A failure throws what
    // read() raises: IOError with the errno and no file name.
    std::size_t next(char* buffer, std::size_t size);
    // The length of what was handed out so far.
    std::uint64_t bytes_read() const { return bytes_read_; }

private:
    void start_call();

    Read_descriptor& descriptor_;
    std::uint64_t bytes_read_ = 0;
    std::uint64_t call_start_ = 0;  // bytes_read_ when the current fread began
    std::uint64_t call_end_ = 0;    // where it stops: the size of the buffer then
    // The size the current call was sized from, where the descriptor gave one.
    std::optional<std::uint64_t> size_;
    Short_at_size short_at_size_;
    bool ended_ = false;
};

enum class Follow_link { no, yes };

// A file opened as open(path, "rb") opens it: failures are IOError with the path,
// and a directory that opens fails with IOError EISDIR "Is a directory" and the path.
class Input_file final : public Read_descriptor {
public:
    explicit Input_file(const std::string& path);
    // The file at path when it is a regular file that opens at once: opened without
    // waiting, then read as open(path, "rb") reads. Nothing when it is anything else or
    // fails to open. The caller looks first: opening a device has effects of its own,
    // and opening a named pipe would let its writer go; this only keeps a pipe put
    // there since from blocking.
    // With Follow_link::no, a link at path is not opened either. The descriptor is made
    // blocking again, as a blocking one is read, unless nonblocking_alike says that this
    // file reads the same either way (its file system never looks at the flag on a
    // regular file's read).
    static std::optional<Input_file> open_regular_at_once(
        const std::string& path, Follow_link follow = Follow_link::yes,
        const std::function<bool(const Input_file& file)>& nonblocking_alike = {});
    // The same for the entry name (a path, NUL-terminated) of the directory held at
    // directory_fd, resolved from it as openat(2) resolves it.
    static std::optional<Input_file> open_regular_at_once_in(
        int directory_fd, const char* name, Follow_link follow,
        const std::function<bool(const Input_file& file)>& nonblocking_alike);
    ~Input_file() override;
    Input_file(const Input_file&) = delete;
    Input_file& operator=(const Input_file&) = delete;
    Input_file(Input_file&& other) noexcept;
    Input_file& operator=(Input_file&& other) noexcept;

    int fd() const { return fd_; }
    // The fstat made when the file was opened.
    const struct stat& status() const { return status_; }
    // A read of up to size bytes; 0 at the end. A failing read throws what file.read
    // raises: IOError with the errno and no file name.
    std::size_t read_some(char* buffer, std::size_t size);

    ssize_t read(char* buffer, std::size_t size) override;
    // The first call answers from the status taken at the open, as fileobject.c's
    // fstat right after it would.
    std::optional<std::uint64_t> seekable_size() override;

private:
    Input_file() = default;

    int fd_ = -1;
    struct stat status_ {};
    bool status_unused_ = false;  // status_ is from a successful fstat not yet asked for
};

}  // namespace velquist::native::mirror
