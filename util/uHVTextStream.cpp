/*
 * Byte streams over files and memory, with line readers and writers on top of any stream. TStream
 * derives Position, SetPosition and Size from Seek alone. TFileStream opens through TSafeFile and
 * gathers writes in a buffer of up to 64 KiB, which Read, Seek, Flush and the destructor drain
 * first, so reads and seeks see the bytes written before them. TMemoryStream keeps bytes in a
 * string, with a position that may lie past the end. TTextStream forwards to the stream it owns
 * and handles lines of little-endian UTF-16 units ending in CR LF; TAnsiTextStream does the same a
 * byte at a time.
 */
#include "uHVTextStream.h"

#include "uHVSafeFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>

namespace {

[[noreturn]] void ThrowIoError(const std::string &action, const std::string &path, int err) {
    // Keeps the text only; the errno value itself is not carried in the exception.
    throw EInOutError(action + " \"" + path + "\" failed. " + SysErrorMessage(err));
}

// Any origin other than the two named ones ends in SEEK_END.
int Whence(TSeekOrigin origin) {
    switch (origin) {
    case TSeekOrigin::soBeginning:
        return SEEK_SET;
    case TSeekOrigin::soCurrent:
        return SEEK_CUR;
    case TSeekOrigin::soEnd:
        break;
    }
    return SEEK_END;
}

} // namespace

// --- TStream -------------------------------------------------------------

std::int64_t TStream::Position() { return Seek(0, TSeekOrigin::soCurrent); }

void TStream::SetPosition(std::int64_t position) { Seek(position, TSeekOrigin::soBeginning); }

// Seeks to the end and back, so the position is unchanged; on a file stream this also flushes
// pending writes.
std::int64_t TStream::Size() {
    const std::int64_t position = Seek(0, TSeekOrigin::soCurrent);
    const std::int64_t size = Seek(0, TSeekOrigin::soEnd);
    Seek(position, TSeekOrigin::soBeginning);
    return size;
}

// --- TFileStream ---------------------------------------------------------

TFileStream::TFileStream(const std::string &path, TFileMode mode, unsigned permissions)
    : FFileName(path) {
    int flags = 0;
    switch (mode) {
    case TFileMode::fmCreate:
        flags = O_RDWR | O_CREAT | O_TRUNC;
        break;
    case TFileMode::fmCreateNew:
        flags = O_RDWR | O_CREAT | O_EXCL;
        break;
    case TFileMode::fmOpenRead:
        flags = O_RDONLY;
        break;
    case TFileMode::fmOpenReadWrite:
        flags = O_RDWR;
        break;
    case TFileMode::fmOpenWrite:
        flags = O_WRONLY;
        break;
    }
    const bool creating = mode == TFileMode::fmCreate || mode == TFileMode::fmCreateNew;
    // A create mode fails with EFCreateError and an open mode with EFOpenError, each followed by
    // the reason alone.
    const auto fail = [&](const std::string &reason) -> void {
        const std::string text =
            (creating ? "Cannot create file \"" : "Cannot open file \"") + path + "\". " + reason;
        if (creating)
            throw EFCreateError(text);
        throw EFOpenError(text);
    };
    // unlink removes a link itself, never its target.
    if (mode == TFileMode::fmCreateNew && unlink(path.c_str()) != 0 && errno != ENOENT)
        fail(SysErrorMessage(errno));
    try {
        // Release takes the descriptor before the TSafeFile is destroyed, so it stays open for
        // this stream; permissions apply only when a file is created.
        FHandle = TSafeFile::Open(path, flags, permissions).Release();
    } catch (const EFileStoreError &e) {
        fail(e.Reason());
    }
}

namespace {
constexpr std::size_t WriteBufferSize = 64 * 1024;
}

TFileStream::~TFileStream() {
    try {
        FlushBuffer();
    } catch (...) {
        // Destructors do not throw; callers that must know flush first.
    }
    // Not retried on EINTR: on Linux the descriptor is released either way.
    if (FHandle >= 0)
        close(FHandle);
}

void TFileStream::FlushBuffer() {
    std::size_t done = 0;
    while (done < FWriteBuffer.size()) {
        const ssize_t n = write(FHandle, FWriteBuffer.data() + done, FWriteBuffer.size() - done);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            const int err = errno;
            // The bytes already written are dropped from the buffer, so a later flush resends only
            // the rest.
            FWriteBuffer.erase(0, done);
            ThrowIoError("Writing", FFileName, err);
        }
        done += static_cast<std::size_t>(n);
    }
    FWriteBuffer.clear();
}

std::int32_t TFileStream::Read(void *buffer, std::int32_t count) {
    // Pending writes go out first, so the read starts after them.
    FlushBuffer();
    if (count <= 0)
        return 0;
    auto *bytes = static_cast<char *>(buffer);
    std::int32_t done = 0;
    // Reads until count bytes or the end of the file; a short result means the end was reached.
    while (done < count) {
        const ssize_t n = read(FHandle, bytes + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowIoError("Reading", FFileName, errno);
        }
        if (n == 0)
            break;
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

std::int32_t TFileStream::Write(const void *buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    const auto *bytes = static_cast<const char *>(buffer);
    // Small writes collect in the buffer. With 60000 bytes held, a 5536-byte write fills it to
    // 65536 and flushes it. A 6000-byte write does not fit, so the buffer is flushed and those
    // bytes go straight to the file.
    if (FWriteBuffer.size() + static_cast<std::size_t>(count) <= WriteBufferSize) {
        FWriteBuffer.append(bytes, static_cast<std::size_t>(count));
        if (FWriteBuffer.size() == WriteBufferSize)
            FlushBuffer();
        return count;
    }
    FlushBuffer();
    std::int32_t done = 0;
    while (done < count) {
        const ssize_t n = write(FHandle, bytes + done, static_cast<std::size_t>(count - done));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            ThrowIoError("Writing", FFileName, errno);
        }
        done += static_cast<std::int32_t>(n);
    }
    return done;
}

std::int64_t TFileStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    FlushBuffer();
    // Flushed first, so the position includes buffered bytes and a seek cannot strand them.
    const off_t result = lseek(FHandle, static_cast<off_t>(offset), Whence(origin));
    if (result < 0)
        ThrowIoError("Seeking in", FFileName, errno);
    return result;
}

void TFileStream::Flush() {
    // Drains the buffer and then has the system put the file's data on disk, retrying on EINTR.
    FlushBuffer();
    int rc;
    do
        rc = fsync(FHandle);
    while (rc != 0 && errno == EINTR);
    if (rc != 0)
        ThrowIoError("Flushing", FFileName, errno);
}

// --- TMemoryStream -------------------------------------------------------

std::int32_t TMemoryStream::Read(void *buffer, std::int32_t count) {
    const auto size = static_cast<std::int64_t>(FData.size());
    if (count <= 0 || FPosition >= size)
        return 0;
    // Copies what is left, up to count: with 10 bytes, position 8 and count 5, it copies 2.
    const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(count, size - FPosition));
    std::memcpy(buffer, FData.data() + FPosition, static_cast<std::size_t>(n));
    FPosition += n;
    return n;
}

std::int32_t TMemoryStream::Write(const void *buffer, std::int32_t count) {
    if (count <= 0)
        return 0;
    const auto end = static_cast<std::size_t>(FPosition) + static_cast<std::size_t>(count);
    if (end > FData.size())
        FData.resize(end, '\0'); // a position past the end leaves zeros between
    std::memcpy(FData.data() + FPosition, buffer, static_cast<std::size_t>(count));
    FPosition = static_cast<std::int64_t>(end);
    return count;
}

std::int64_t TMemoryStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    std::int64_t base = 0;
    if (origin == TSeekOrigin::soCurrent)
        base = FPosition;
    else if (origin == TSeekOrigin::soEnd)
        base = static_cast<std::int64_t>(FData.size());
    // Keeps the position between 0 and the int32 maximum: offset 10 from soEnd on 100 bytes gives
    // 110, while offset -5 at position 3 throws.
    if ((offset < 0 && base + offset < 0) ||
        (offset > 0 && offset > std::numeric_limits<std::int32_t>::max() - base))
        throw EInOutError("Invalid position in memory stream");
    FPosition = base + offset;
    return FPosition;
}

// --- TTextStream ---------------------------------------------------------

TTextStream::TTextStream(std::unique_ptr<TStream> stream) : FStream(std::move(stream)) {}

TTextStream::~TTextStream() = default;

std::int32_t TTextStream::Read(void *buffer, std::int32_t count) {
    return FStream->Read(buffer, count);
}

std::int32_t TTextStream::Write(const void *buffer, std::int32_t count) {
    return FStream->Write(buffer, count);
}

std::int64_t TTextStream::Seek(std::int64_t offset, TSeekOrigin origin) {
    return FStream->Seek(offset, origin);
}

// At the end when the position equals the size; Size seeks, so on a file stream this also flushes.
bool TTextStream::IsEOF() { return FStream->Position() == FStream->Size(); }

// Returns -1 only when not even one unit could be read; otherwise the line's length in UTF-16
// units, 0 for an empty line. A lone trailing byte is consumed and dropped.
int TTextStream::ReadLn(std::u16string &line) {
    line.clear();
    unsigned char unit[2];
    if (FStream->Read(unit, 2) < 2)
        return -1;
    for (;;) {
        // Two bytes make one unit, low byte first.
        const char16_t c = static_cast<char16_t>(unit[0] | (unit[1] << 8));
        if (c == u'\r') {
            // Taken to be the LF of a CR LF pair, unseen.
            FStream->Read(unit, 2);
            break;
        }
        if (c == u'\n')
            break;
        line += c;
        // A last line without an ending is still returned when the stream runs out.
        if (FStream->Read(unit, 2) < 2)
            break;
    }
    return static_cast<int>(line.size());
}

int TTextStream::WriteLn(const std::u16string &line) {
    std::string bytes;
    // Each unit becomes two bytes, low byte first, followed by CR LF, so a line of 3 units writes
    // 10 bytes.
    bytes.reserve(2 * (line.size() + 2));
    const auto put = [&bytes](char16_t c) {
        bytes += static_cast<char>(c & 0xFF);
        bytes += static_cast<char>(c >> 8);
    };
    for (const char16_t c : line)
        put(c);
    put(u'\r');
    put(u'\n');
    // Write takes an int32 count, so a longer line is refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ERangeError("Line too long to write");
    // Returns the number of bytes written, not the line's length.
    return Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}

// Same rules as the UTF-16 reader, one byte at a time: -1 only at the end before any byte, and a
// CR also takes the byte after it.
int TAnsiTextStream::ReadLn(std::string &line) {
    line.clear();
    char c;
    if (FStream->Read(&c, 1) < 1)
        return -1;
    for (;;) {
        if (c == '\r') {
            FStream->Read(&c, 1);
            break;
        }
        if (c == '\n')
            break;
        line += c;
        if (FStream->Read(&c, 1) < 1)
            break;
    }
    return static_cast<int>(line.size());
}

// Appends CR LF and returns the number of bytes written.
int TAnsiTextStream::WriteLn(const std::string &line) {
    std::string bytes;
    bytes.reserve(line.size() + 2);
    bytes += line;
    bytes += "\r\n";
    if (bytes.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw ERangeError("Line too long to write");
    return Write(bytes.data(), static_cast<std::int32_t>(bytes.size()));
}
