/*
 * Runs a helper program and reads its standard output as lines through a pipe. Read moves what has
 * arrived into m_lines, and With, WaitFor and First search those lines by prefix. Lines are never
 * removed, so counts cover the whole run.
 */
#include "script_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

extern "C" char** environ;

namespace dnstest {

bool ScriptPeer::Start(const std::vector<std::string>& args) {
    int fds[2];
    // With O_CLOEXEC the child inherits neither pipe end; only the copy made on descriptor 1
    // survives the exec.
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int rc = posix_spawn(&m_pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // While the parent held the write end, the pipe would never report its end after the child
    // exits.
    close(fds[1]);
    m_out = fds[0];
    if (rc != 0) m_pid = 0;
    return rc == 0;
}

// False means the pipe has ended; a timeout still gives true.
bool ScriptPeer::Read(int limitMs) {
    if (m_out < 0) return false;
    pollfd p{m_out, POLLIN, 0};
    if (poll(&p, 1, limitMs) <= 0) return true;
    char chunk[4096];
    const ssize_t n = read(m_out, chunk, sizeof chunk);
    if (n <= 0) {
        close(m_out);
        m_out = -1;
        return false;
    }
    m_buffer.append(chunk, static_cast<size_t>(n));
    // An unfinished line stays in m_buffer until its newline comes.
    for (size_t end = m_buffer.find('\n'); end != std::string::npos; end = m_buffer.find('\n')) {
        m_lines.push_back(m_buffer.substr(0, end));
        m_buffer.erase(0, end + 1);
    }
    return true;
}

std::vector<std::string> ScriptPeer::With(const std::string& prefix) {
    while (m_out >= 0) {
        pollfd p{m_out, POLLIN, 0};
        // Polling first ends the loop when nothing waits, since Read would return true then.
        if (poll(&p, 1, 0) <= 0 || !Read(0)) break;
    }
    std::vector<std::string> lines;
    for (const std::string& line : m_lines) {
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

bool ScriptPeer::WaitFor(const std::string& prefix, size_t count, int limitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
    for (;;) {
        if (With(prefix).size() >= count) return true;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !Read(static_cast<int>(left.count()))) return With(prefix).size() >= count;
    }
}

std::string ScriptPeer::First(const std::string& prefix, int limitMs) {
    if (!WaitFor(prefix, 1, limitMs)) return "";
    return With(prefix).front().substr(prefix.size());
}

void ScriptPeer::Stop() {
    if (m_pid > 0) {
        kill(m_pid, SIGTERM);
        // Collects the child so that no zombie stays behind.
        waitpid(m_pid, nullptr, 0);
        m_pid = 0;
    }
    if (m_out >= 0) close(m_out);
    m_out = -1;
}

}  // namespace dnstest
