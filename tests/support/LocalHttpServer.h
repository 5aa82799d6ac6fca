// A small HTTP/1.1 server for tests, on a free port of 127.0.0.1, in its
// own thread. Each connection carries one request; the handler (run in the
// server thread) decides the answer. The server records every request it
// read, so the test thread can check them after the exchange.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Filled in by ReadRequest. Headers holds everything before the blank line, request line included,
// and Method and Target are cut from that request line.
struct THttpRequest {
    std::string Method;
    std::string Target;
    std::string Headers; // the raw header block
    std::string Body;
};

// Status and Body go into a fixed reply whose reason phrase is always "Test", with a plain-text
// body and Connection: close.
struct THttpAnswer {
    int Status = 200;
    std::string Body;
    // Read the request, then answer nothing and keep the connection open
    // until the server stops.
    bool Silent = false;
};

// A socket bound to a free loopback port without listening: connecting to
// it is refused at once.
class RefusingPort {
public:
    // sin_port is left zero so the kernel picks the port, and getsockname reads back which one it
    // chose.
    RefusingPort() {
        FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            getsockname(FFd, reinterpret_cast<sockaddr *>(&addr), &len) != 0)
            throw std::runtime_error("cannot bind a loopback port");
        FPort = ntohs(addr.sin_port);
    }
    // The socket stays bound for the object's whole life, so the port stays taken and connections
    // to it keep being refused.
    ~RefusingPort() { close(FFd); }
    RefusingPort(const RefusingPort &) = delete;
    RefusingPort &operator=(const RefusingPort &) = delete;
    int Port() const { return FPort; }

private:
    int FFd = -1;
    int FPort = 0;
};

class LocalHttpServer {
public:
    using Handler = std::function<THttpAnswer(const THttpRequest &)>;

    // Binds port 0 so the kernel picks a free port, read back by getsockname. The thread is
    // started last, once FListen is listening and FPort is known.
    explicit LocalHttpServer(Handler AHandler) : FHandler(std::move(AHandler)) {
        FListen = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (FListen < 0)
            throw std::runtime_error("socket failed");
        const int on = 1;
        setsockopt(FListen, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (bind(FListen, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            listen(FListen, 8) != 0 ||
            getsockname(FListen, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
            close(FListen);
            throw std::runtime_error("cannot listen on a loopback port");
        }
        FPort = ntohs(addr.sin_port);
        FThread = std::thread([this] { Run(); });
    }

    // FStop is set before the join. Every loop in the server thread rechecks it after at most a 50
    // ms poll, so the join returns shortly after. FListen is closed only after the thread has
    // finished with it.
    ~LocalHttpServer() {
        FStop = true;
        FThread.join();
        close(FListen);
    }
    LocalHttpServer(const LocalHttpServer &) = delete;
    LocalHttpServer &operator=(const LocalHttpServer &) = delete;

    int Port() const { return FPort; }

    // Returns a copy taken under the lock, so the test thread can read it while the server thread
    // appends.
    std::vector<THttpRequest> Requests() const {
        std::lock_guard lock(FLock);
        return FRequests;
    }

private:
    // Waits up to 50 ms for `fd` to become readable.
    static bool Readable(int fd) {
        pollfd p{fd, POLLIN, 0};
        // The 50 ms timeout bounds how long any loop waits before it looks at FStop again.
        return poll(&p, 1, 50) > 0;
    }

    // Serves one connection at a time: the next accept waits until Serve returns. A Silent answer
    // therefore holds off every later client until its own client closes or the server stops.
    void Run() {
        while (!FStop) {
            if (!Readable(FListen))
                continue;
            const int client = accept4(FListen, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                continue;
            Serve(client);
            close(client);
        }
    }

    // Reads one request: the header block, then Content-Length bytes.
    bool ReadRequest(int fd, THttpRequest &req) {
        std::string data;
        std::size_t headerEnd = std::string::npos;
        std::size_t wanted = 0;
        char buf[4096];
        while (!FStop) {
            // Done once the header block, the 4 separator bytes and the body are all in. With
            // headerEnd 100 and wanted 5, that is 109 bytes.
            if (headerEnd != std::string::npos && data.size() >= headerEnd + 4 + wanted)
                break;
            if (!Readable(fd))
                continue;
            const ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n < 0 && errno == EINTR)
                continue;
            // The peer closed or failed before the request was complete. The request is dropped
            // and never recorded.
            if (n <= 0)
                return false;
            data.append(buf, static_cast<std::size_t>(n));
            if (headerEnd == std::string::npos &&
                (headerEnd = data.find("\r\n\r\n")) != std::string::npos) {
                req.Headers = data.substr(0, headerEnd);
                std::string lower = req.Headers;
                for (char &c : lower)
                    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
                // The leading "\r\n" means the name must start a header line, not appear in the
                // request line. at + 17 skips the 17 characters of "\r\ncontent-length:", and
                // stoul skips the spaces after the colon.
                const std::size_t at = lower.find("\r\ncontent-length:");
                if (at != std::string::npos)
                    wanted = std::stoul(lower.substr(at + 17));
            }
        }
        // The server is stopping before the header block was complete.
        if (headerEnd == std::string::npos)
            return false;
        // For "POST /x HTTP/1.1", Method is the text before the first space and Target the text
        // between the first and second spaces.
        const std::size_t sp1 = req.Headers.find(' ');
        const std::size_t sp2 = req.Headers.find(' ', sp1 + 1);
        req.Method = req.Headers.substr(0, sp1);
        req.Target = req.Headers.substr(sp1 + 1, sp2 - sp1 - 1);
        // Bytes beyond Content-Length are ignored.
        req.Body = data.substr(headerEnd + 4, wanted);
        return true;
    }

    void Serve(int fd) {
        THttpRequest req;
        // The request is recorded before the handler runs, so even a Silent answer leaves it
        // visible to Requests().
        if (!ReadRequest(fd, req))
            return;
        {
            std::lock_guard lock(FLock);
            FRequests.push_back(req);
        }
        // The handler runs on the server thread. Anything it shares with the test thread needs its
        // own synchronization.
        const THttpAnswer answer = FHandler(req);
        if (answer.Silent) {
            // Hold the connection until the client gives up or we stop.
            char buf[256];
            while (!FStop)
                if (Readable(fd) && recv(fd, buf, sizeof buf, 0) <= 0)
                    break;
            return;
        }
        // Content-Length together with Connection: close tells the client where the answer ends
        // and that the connection ends with it.
        const std::string text = "HTTP/1.1 " + std::to_string(answer.Status) +
                                 " Test\r\nContent-Type: text/plain\r\nContent-Length: " +
                                 std::to_string(answer.Body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + answer.Body;
        std::size_t sent = 0;
        while (sent < text.size()) {
            // MSG_NOSIGNAL makes a client that has already closed produce an error here, instead
            // of a SIGPIPE that would end the test process.
            const ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            sent += static_cast<std::size_t>(n);
        }
    }

    Handler FHandler;
    int FListen = -1;
    int FPort = 0;
    // Atomic because the test thread writes it in the destructor while the server thread reads it.
    std::atomic<bool> FStop{false};
    // Mutable so that the const Requests() can lock it.
    mutable std::mutex FLock;
    std::vector<THttpRequest> FRequests;
    std::thread FThread;
};
