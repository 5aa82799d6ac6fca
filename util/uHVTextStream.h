// Byte streams and the line-oriented text streams built on them.
//
// TStream is the abstract byte stream (read, write, seek); TFileStream and
// TMemoryStream are its two forms. TTextStream wraps a stream, takes over
// its ownership and adds reading and writing of whole lines: the 16-bit
// pair (std::u16string, UTF-16 little-endian, two bytes a unit) and, in
// TAnsiTextStream, the 8-bit pair (std::string, byte for byte, no code-page
// translation). A line ends with CR LF when written; reading accepts CR LF,
// LF, or a CR whose following unit is skipped unseen.
//
// A stream object is used by one thread at a time.
#pragma once

#include "uHVExceptions.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

enum class TSeekOrigin { soBeginning, soCurrent, soEnd };

class TStream {
public:
    TStream() = default;
    TStream(const TStream &) = delete;
    TStream &operator=(const TStream &) = delete;
    virtual ~TStream() = default;

    // Bytes actually read: fewer than `count` only at the end of the
    // stream. A failing read throws (EInOutError for files).
    virtual std::int32_t Read(void *buffer, std::int32_t count) = 0;
    // Bytes written: all of them, or an exception (EInOutError for files,
    // for example when the disk is full), never a silent short count.
    virtual std::int32_t Write(const void *buffer, std::int32_t count) = 0;
    // New position; throws on failure.
    virtual std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) = 0;

    // Both computed through Seek.
    std::int64_t Position();
    void SetPosition(std::int64_t position);
    std::int64_t Size();
};

enum class TFileMode { fmCreate, fmOpenRead, fmOpenReadWrite, fmOpenWrite, fmCreateNew };

// A file opened or created on construction, closed on destruction (which
// writes out buffered data; a failure there is lost, so callers that must
// know call FlushBuffer or Size first).
// Throws EFCreateError ('Cannot create file "<path>". <reason>') or
// EFOpenError ('Cannot open file "<path>". <reason>'); a directory is
// refused with EFOpenError. Read, Write, Seek and Flush throw EInOutError
// naming the file when the system call fails; interrupted calls are
// retried.
// fmCreate truncates an existing file; files are created with mode 0644
// (or `permissions` when given). fmCreateNew never writes through what
// stands at the path: it removes an existing file or symbolic link first,
// then creates the file exclusively without following a link, so a link
// planted there (or put back in between) fails the creation instead of
// redirecting the writes.
class TFileStream : public TStream {
public:
    TFileStream(const std::string &path, TFileMode mode, unsigned permissions = 0644);
    ~TFileStream() override;

    std::int32_t Read(void *buffer, std::int32_t count) override;
    std::int32_t Write(const void *buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    const std::string &FileName() const { return FFileName; }
    // Writes out what is buffered, then flushes it to the disk (fsync);
    // throws EInOutError.
    void Flush();
    // Writes out what is buffered; throws EInOutError.
    void FlushBuffer();

private:
    std::string FFileName;
    int FHandle = -1;
    // Small writes (a batch line each) are gathered here and written in
    // blocks; Read, Seek (and so Position and Size), Flush and the
    // destructor write them out first.
    std::string FWriteBuffer;
};

// A growable block of memory (positions up to 2 GiB). Seeking before the
// start throws EInOutError; writing past the end fills the gap with zeros.
class TMemoryStream : public TStream {
public:
    TMemoryStream() = default;
    explicit TMemoryStream(std::string bytes) : FData(std::move(bytes)) {}

    std::int32_t Read(void *buffer, std::int32_t count) override;
    std::int32_t Write(const void *buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    const std::string &Data() const { return FData; }

private:
    std::string FData;
    std::int64_t FPosition = 0;
};

class TTextStream : public TStream {
public:
    // Takes over `stream`; does not move its position.
    explicit TTextStream(std::unique_ptr<TStream> stream);
    ~TTextStream() override;

    std::int32_t Read(void *buffer, std::int32_t count) override;
    std::int32_t Write(const void *buffer, std::int32_t count) override;
    std::int64_t Seek(std::int64_t offset, TSeekOrigin origin) override;

    TStream *Stream() const { return FStream.get(); }
    bool IsEOF();

    // Reads one UTF-16 line; its length in units, or -1 when no unit could
    // be read (line is then empty). The line ends at LF or at CR; the unit
    // after a CR is read and dropped unseen (the LF of CR LF). A last line
    // without an end is returned whole. Reads the wrapped stream one unit
    // at a time.
    virtual int ReadLn(std::u16string &line);
    // Writes the line and CR LF in one Write; the byte count written.
    virtual int WriteLn(const std::u16string &line);

protected:
    std::unique_ptr<TStream> FStream;
};

class TAnsiTextStream : public TTextStream {
public:
    using TTextStream::TTextStream;
    using TTextStream::ReadLn;
    using TTextStream::WriteLn;

    // The 8-bit pair: bytes as they stand, otherwise as the 16-bit pair
    // (one byte a unit).
    virtual int ReadLn(std::string &line);
    virtual int WriteLn(const std::string &line);
    // A string literal is 8-bit text.
    int WriteLn(const char *line) { return WriteLn(std::string(line)); }
};
