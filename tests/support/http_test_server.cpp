/*
 * Runs a loopback HTTP/1.1 server for tests. An acceptor thread gives each connection its own
 * thread, which reads requests, records them and answers with either a canned reply from setReply
 * or a file from serve or serveGenerated, shaped by any faults queued for its path. Settings, the
 * request log and the connection list are shared under _mutex, and _arrived is notified after each
 * recorded request so tests can wait for them. Finished connection threads are joined on each
 * accept and the rest by the destructor, which stops everything by shutting sockets down.
 */
#include "support/http_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>

namespace testing_support {

namespace {

bool sendAll(int fd, const char* data, std::size_t size) {
    while (size > 0) {
        // MSG_NOSIGNAL turns a vanished peer into an error return instead of a SIGPIPE that would
        // end the test process; partial sends resume where they stopped.
        const ssize_t put = ::send(fd, data, size, MSG_NOSIGNAL);
        if (put <= 0) {
            return false;
        }
        data += put;
        size -= static_cast<std::size_t>(put);
    }
    return true;
}

bool sendText(int fd, const std::string& text) {
    return sendAll(fd, text.data(), text.size());
}

// The value of a header of the head; `name` in lower case.
std::string header(const std::string& head, const std::string& name) {
    // A lower-cased copy of equal length is searched, so positions match the original, whose value
    // keeps its case.
    std::string lower(head.size(), '\0');
    std::transform(head.begin(), head.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Searching for CR LF before the name skips the request line and matches whole header names
    // only, so "range:" never matches inside "if-range:".
    const std::size_t at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) {
        return {};
    }
    // The offset skips CR LF, the name and the colon, then any spaces: "\r\nRange: bytes=5-\r\n"
    // gives "bytes=5-".
    const std::size_t start = head.find_first_not_of(' ', at + name.size() + 3);
    return head.substr(start, head.find("\r\n", start) - start);
}

}  // namespace

HttpTestServer::HttpTestServer(std::uint16_t port) {
    _listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int yes = 1;
    ::setsockopt(_listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    // Only loopback is bound, which matches the address url() builds.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_listener, 64) != 0) {
        ::close(_listener);
        throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    // Reads back the port actually bound, which differs from the argument when port 0 let the
    // system choose one.
    socklen_t length = sizeof address;
    ::getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
    _port = ntohs(address.sin_port);
    _acceptor = std::thread([this] { acceptLoop(); });
}

HttpTestServer::~HttpTestServer() {
    // Order matters: _stopping is set first so woken loops see it, shutdown wakes accept4, and the
    // join comes before close so the listener is not closed under the acceptor.
    _stopping = true;
    ::shutdown(_listener, SHUT_RDWR);
    _acceptor.join();
    ::close(_listener);
    {
        // Shutting down open connections wakes threads blocked in recv or send; done ones are
        // skipped because their fd is already closed.
        std::lock_guard lock(_mutex);
        for (const auto& connection : _connections) {
            if (!connection.done) {
                ::shutdown(connection.fd, SHUT_RDWR);
            }
        }
    }
    // Threads are joined outside the lock because finish() takes it; with the acceptor joined, the
    // list no longer changes.
    for (auto& connection : _connections) {
        connection.thread.join();
    }
}

std::string HttpTestServer::url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(_port) + path;
}

void HttpTestServer::serve(const std::string& path, std::string body, bool statesLength, bool statesValidator) {
    std::lock_guard lock(_mutex);
    // Replaces any earlier file at path; statesLength and statesValidator decide whether
    // Content-Length and ETag headers are sent.
    _files[path] = File{std::move(body), 0, statesLength, statesValidator};
}

void HttpTestServer::serveGenerated(const std::string& path, std::uint64_t size) {
    std::lock_guard lock(_mutex);
    // Generated bodies are not stored; their bytes come from the shared pattern, and both headers
    // are sent.
    _files[path] = File{{}, size, true, true};
}

namespace {

// Generated files repeat a pattern whose length is a prime, so no power-of-two block of a
// transfer lines up with it; one more chunk of it follows, so any chunk can be sent in place.
constexpr std::size_t patternLength = 1048573;
constexpr std::size_t chunkLength = 1 << 20;

const std::string& pattern() {
    // Built once, on first use, as a function-local static.
    static const std::string bytes = [] {
        // Each byte depends only on index modulo patternLength, so the extra chunkLength bytes
        // repeat the start of the pattern.
        std::string made(patternLength + chunkLength, '\0');
        for (std::size_t index = 0; index < made.size(); ++index) {
            made[index] = static_cast<char>(((index % patternLength) * 2654435761u) >> 13);
        }
        return made;
    }();
    return bytes;
}

}  // namespace

char HttpTestServer::generatedByte(std::uint64_t index) {
    // Lets tests check any byte of a generated file against what was sent.
    return pattern()[index % patternLength];
}

void HttpTestServer::addFault(const std::string& path, Fault fault) {
    std::lock_guard lock(_mutex);
    // Faults for a path queue in order, and respond uses the front one.
    _faults[path].push_back(fault);
}

std::vector<HttpTestServer::Request> HttpTestServer::requests() const {
    std::lock_guard lock(_mutex);
    return _requests;
}

std::vector<std::string> HttpTestServer::Request::lines() const {
    std::vector<std::string> found;
    // Each line keeps its CR LF, and a tail without one is returned as is: "a\r\nb" gives "a\r\n"
    // and "b".
    for (std::size_t start = 0, end; start < body.size(); start = end) {
        end = body.find("\r\n", start);
        end = end == std::string::npos ? body.size() : end + 2;
        found.push_back(body.substr(start, end - start));
    }
    return found;
}

int HttpTestServer::connections() const {
    std::lock_guard lock(_mutex);
    // Counts every connection ever accepted, not only those still open.
    return _accepted;
}

bool HttpTestServer::waitForRequests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(_mutex);
    // The predicate is checked under the lock before waiting, so requests already recorded count.
    return _arrived.wait_for(lock, timeout, [&] { return _requests.size() >= count; });
}

std::vector<std::string> HttpTestServer::bodies() const {
    std::vector<std::string> found;
    for (const auto& request : requests()) {
        found.push_back(request.body);
    }
    return found;
}

void HttpTestServer::setReply(std::string reply, bool keepOpen) {
    std::lock_guard lock(_mutex);
    _reply = std::move(reply);
    _keepOpen = keepOpen;
}

void HttpTestServer::setReplyPace(std::chrono::milliseconds perByte) {
    std::lock_guard lock(_mutex);
    _replyPace = perByte;
}

void HttpTestServer::dropRequest(int number) {
    std::lock_guard lock(_mutex);
    _droppedRequest = number;
}

void HttpTestServer::acceptLoop() {
    while (!_stopping) {
        // A failed accept, as after the destructor's shutdown, just loops back to test _stopping.
        const int fd = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
        // Each wake-up reaps finished connection threads so the list does not keep growing.
        joinFinished();
        if (fd < 0) {
            continue;
        }
        std::lock_guard lock(_mutex);
        // Checked again under the lock, so a connection accepted as stopping begins is closed
        // without being served.
        if (_stopping) {
            ::close(fd);
            return;
        }
        auto& connection = _connections.emplace_back();
        connection.fd = fd;
        // Connection numbers start at 1 in accept order and are passed to the thread by value.
        connection.thread = std::thread([this, fd, number = ++_accepted] { serveConnection(fd, number); });
    }
}

void HttpTestServer::joinFinished() {
    std::list<Connection> finished;
    {
        std::lock_guard lock(_mutex);
        for (auto it = _connections.begin(); it != _connections.end();) {
            const auto next = std::next(it);
            if (it->done) {
                // splice moves the node without invalidating next. Joining after the lock is
                // released keeps other threads from waiting on the join.
                finished.splice(finished.end(), _connections, it);
            }
            it = next;
        }
    }
    for (auto& connection : finished) {
        connection.thread.join();
    }
}

void HttpTestServer::waitForClose(int fd) {
    char byte;
    // Polls in 50 ms steps so a stop is noticed, and returns once the client closes or fails,
    // discarding anything it sends.
    while (!_stopping) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 50) > 0 && ::recv(fd, &byte, 1, 0) <= 0) {
            return;
        }
    }
}

bool HttpTestServer::sendBody(int fd, const File& file, std::uint64_t from, std::uint64_t count,
                              std::uint64_t bytesPerSecond) {
    // A throttled send puts out bytesPerSecond / 50 bytes every 20 ms, about bytesPerSecond each
    // second: 1000 gives 20 bytes a step. The clamp keeps each step between one byte and one
    // chunk, which the pattern's extra tail can supply from any offset.
    const std::uint64_t chunkSize =
        bytesPerSecond > 0 ? std::clamp<std::uint64_t>(bytesPerSecond / 50, 1, chunkLength) : chunkLength;
    for (std::uint64_t at = from; at < from + count && !_stopping;) {
        const std::uint64_t take = std::min(chunkSize, from + count - at);
        // Generated data wraps at patternLength, so offset at % patternLength yields the same
        // bytes as generatedByte(at).
        const char* data = file.generatedSize > 0 ? pattern().data() + at % patternLength : file.body.data() + at;
        if (!sendAll(fd, data, take)) {
            return false;
        }
        at += take;
        if (bytesPerSecond > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    // False when a stop cut the body short.
    return !_stopping;
}

// Reads the next request of the connection, leaving in `pending` what follows it; false when the
// client left before a whole head.
bool HttpTestServer::readRequest(int fd, std::string& pending, Request& request) {
    char buffer[65536];
    std::size_t headEnd;
    // Reads until a blank line ends the head; bytes past the request stay in pending for the next
    // call.
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) {
            return false;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
    request.head = pending.substr(0, headEnd + 4);
    // A missing Content-Length parses as 0, so such a request has no body.
    const std::size_t length = std::strtoull(header(request.head, "content-length").c_str(), nullptr, 10);
    while (pending.size() < request.head.size() + length) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        // A client that leaves mid-body still yields a request, with the part of the body it sent.
        if (got <= 0) {
            break;
        }
        pending.append(buffer, static_cast<std::size_t>(got));
    }
    const std::size_t space = request.head.find(' ');
    request.method = request.head.substr(0, space);
    // The path is the text between the first two spaces of the request line.
    request.path = request.head.substr(space + 1, request.head.find(' ', space + 1) - space - 1);
    request.range = header(request.head, "range");
    request.ifRange = header(request.head, "if-range");
    request.raw = pending.substr(0, request.head.size() + length);
    request.body = request.raw.substr(request.head.size());
    pending.erase(0, request.raw.size());
    return true;
}

bool HttpTestServer::sendReply(int fd, const std::string& reply, std::chrono::milliseconds pace) {
    // A zero pace sends the reply in one go; otherwise it goes out one byte at a time with the
    // pace between bytes.
    if (pace.count() == 0) {
        return sendText(fd, reply);
    }
    for (const char byte : reply) {
        if (_stopping || !sendAll(fd, &byte, 1)) {
            return false;
        }
        std::this_thread::sleep_for(pace);
    }
    return true;
}

void HttpTestServer::serveConnection(int fd, int connection) {
    std::string pending;
    Request request;
    request.connection = connection;
    while (readRequest(fd, pending, request)) {
        std::optional<std::string> reply;
        bool keepOpen = false;
        bool dropped = false;
        std::chrono::milliseconds pace{0};
        {
            std::lock_guard lock(_mutex);
            // The request is logged before any reply, so tests see it even when it is dropped.
            _requests.push_back(request);
            reply = _reply;
            keepOpen = _keepOpen;
            // Requests are counted from 1 across all connections; the recorded request whose
            // number equals _droppedRequest gets no reply and its connection is closed.
            dropped = static_cast<int>(_requests.size()) == _droppedRequest;
            pace = _replyPace;
        }
        _arrived.notify_all();
        if (dropped) {
            break;
        }
        // With keepOpen, the canned reply is sent and the next request is read on the same
        // connection; an empty reply sends nothing and just reads on.
        if (reply && keepOpen) {
            if (reply->empty() || sendReply(fd, *reply, pace)) {
                continue;
            }
            break;
        }
        // Every other case answers once and closes the connection.
        respond(fd, request, reply, pace);
        break;
    }
    finish(fd);
}

// The one reply, else the file of the path with its fault, on a connection closed after it.
void HttpTestServer::respond(int fd, const Request& request, const std::optional<std::string>& reply,
                             std::chrono::milliseconds pace) {
    File file;
    bool found = false;
    std::optional<Fault> fault;
    {
        std::lock_guard lock(_mutex);
        if (const auto it = _files.find(request.path); it != _files.end()) {
            file = it->second;  // generated files carry no body: the copy is cheap
            found = true;
        }
        // Faults apply only to GET, so a HEAD never consumes one.
        if (const auto it = _faults.find(request.path); it != _faults.end() && !it->second.empty() && request.method == "GET") {
            fault = it->second.front();
            // A fault with positive times is used that many times and then removed; otherwise it
            // stays at the front.
            if (it->second.front().times > 0 && --it->second.front().times == 0) {
                it->second.pop_front();
            }
        }
    }
    if (fault && fault->kind == FaultKind::Delay) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(fault->delayMilliseconds);
        while (!_stopping && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const std::uint64_t size = file.size();
    // The ETag depends only on size, so If-Range matches any body of the same length.
    const std::string etag = "\"v1-" + std::to_string(size) + "\"";
    unsigned long long from = 0;
    // A Range is honoured only when it parses as bytes=N-, no fault ignores it, and If-Range is
    // absent, equals the ETag or is overruled by IgnoreIfRange. For example, "bytes=100-" on 1000
    // bytes gives a 206 with bytes 100-999/1000 and Content-Length 900.
    const bool ranged = !request.range.empty() && !(fault && fault->kind == FaultKind::IgnoreRange) &&
                        (request.ifRange.empty() || request.ifRange == etag ||
                         (fault && fault->kind == FaultKind::IgnoreIfRange)) &&
                        std::sscanf(request.range.c_str(), "bytes=%llu-", &from) == 1;
    if (reply) {
        // An empty canned reply sends nothing and holds the connection until the client closes it.
        if (reply->empty()) {
            waitForClose(fd);
        } else {
            sendReply(fd, *reply, pace);
        }
    } else if (!found) {
        sendText(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else if (fault && fault->kind == FaultKind::Status) {
        const std::string page = "<html><body>error " + std::to_string(fault->status) + "</body></html>";
        sendText(fd, "HTTP/1.1 " + std::to_string(fault->status) + " Failure\r\nContent-Type: text/html\r\nContent-Length: " +
                         std::to_string(page.size()) + "\r\nConnection: close\r\n\r\n" + page);
    } else if ((fault && fault->kind == FaultKind::Refuse416 && !request.range.empty()) || (ranged && from >= size)) {
        sendText(fd, "HTTP/1.1 416 Range Not Satisfiable\r\nContent-Range: bytes */" + std::to_string(size) +
                         "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        if (ranged && fault && fault->kind == FaultKind::RangeFromStart) {
            from = 0;
        }
        std::uint64_t end = size;  // one past the last byte sent
        const auto spoiled = [&](FaultKind kind) { return ranged && fault && fault->kind == kind; };
        // ShortRange ends the part fault->bytes after from; StatedTotal cuts the file at
        // fault->bytes and reports that as its total.
        if (spoiled(FaultKind::ShortRange)) {
            end = std::min<std::uint64_t>(size, from + fault->bytes);
        } else if (spoiled(FaultKind::StatedTotal)) {
            end = std::min<std::uint64_t>(size, fault->bytes);
        }
        const std::string total =
            spoiled(FaultKind::OpenEndedRange) ? "*" : std::to_string(spoiled(FaultKind::StatedTotal) ? end : size);
        std::string answer = ranged ? "HTTP/1.1 206 Partial Content\r\nContent-Range: bytes " + std::to_string(from) +
                                          "-" + std::to_string(end - 1) + "/" + total + "\r\n"
                                    : "HTTP/1.1 200 OK\r\n";
        // StatedLength claims fault->bytes as Content-Length whatever is sent; an open-ended range
        // sends no Content-Length at all.
        const std::uint64_t stated = fault && fault->kind == FaultKind::StatedLength ? fault->bytes : end - from;
        if (file.statesLength && !spoiled(FaultKind::OpenEndedRange)) {
            answer += "Content-Length: " + std::to_string(stated) + "\r\n";
        }
        if (fault && fault->kind == FaultKind::Encoded) {
            answer += "Content-Encoding: gzip\r\n";
        }
        answer += "Accept-Ranges: bytes\r\n" + (file.statesValidator ? "ETag: " + etag + "\r\n" : "") +
                  "Connection: close\r\n\r\n";
        std::uint64_t count = request.method == "HEAD" ? 0 : std::min<std::uint64_t>(stated, end - from);
        // When the stated length exceeds the bytes available, the gap is filled with 'x': 100
        // available and 150 stated gives 100 file bytes, then 50 x.
        const std::uint64_t filler = request.method == "HEAD" ? 0 : stated - count;
        std::uint64_t rate = 0;
        // Drop, Stall and an open-ended range send at most fault->bytes of the body.
        if (fault && (fault->kind == FaultKind::Drop || fault->kind == FaultKind::Stall || spoiled(FaultKind::OpenEndedRange))) {
            count = std::min(count, fault->bytes);
        }
        bool sent = sendText(fd, answer);
        if (fault && fault->kind == FaultKind::Throttle) {
            // Throttle sends its first fault->bytes at full speed and the rest at bytesPerSecond.
            const std::uint64_t fast = std::min(count, fault->bytes);
            sent = sent && sendBody(fd, file, from, fast, 0);
            from += fast;
            count -= fast;
            rate = fault->bytesPerSecond;
        }
        // A Stall keeps the connection open after its partial body until the client gives up.
        if (sent && sendBody(fd, file, from, count, rate) && sendText(fd, std::string(filler, 'x')) && fault &&
            fault->kind == FaultKind::Stall) {
            waitForClose(fd);
        }
    }
}

void HttpTestServer::finish(int fd) {
    // Closing and marking done under one lock keeps the destructor from shutting down an fd number
    // already closed here and possibly reused.
    std::lock_guard lock(_mutex);
    ::close(fd);
    for (auto& connection : _connections) {
        if (connection.fd == fd && !connection.done) {
            connection.done = true;
            break;
        }
    }
}

}  // namespace testing_support
