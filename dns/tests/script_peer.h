#pragma once

// A peer run as a child process (python3 scripts): its standard output read line by line, stopped with the
// test.

#include <sys/types.h>

#include <string>
#include <vector>

namespace dnstest {

class ScriptPeer {
public:
    ScriptPeer() = default;
    ScriptPeer(const ScriptPeer&) = delete;
    ScriptPeer& operator=(const ScriptPeer&) = delete;
    ~ScriptPeer() { Stop(); }

    // Starts args[0] with args; false when it could not be started.
    bool Start(const std::vector<std::string>& args);
    // The lines printed so far that start with prefix (whole lines, line ends dropped), after reading what
    // is there now.
    std::vector<std::string> With(const std::string& prefix);
    // True once at least count lines starting with prefix were printed, within limitMs.
    bool WaitFor(const std::string& prefix, size_t count = 1, int limitMs = 30000);
    // The text after prefix of the first such line, waiting for it; empty when none came.
    std::string First(const std::string& prefix, int limitMs = 30000);
    void Stop();

private:
    // Reads what arrives within limitMs into the lines; false when the output ended.
    bool Read(int limitMs);

    pid_t m_pid = 0;
    int m_out = -1;
    std::string m_buffer;
    std::vector<std::string> m_lines;
};

}  // namespace dnstest
