// The lab's private mounts (/run, /run/corlith, /etc: lab-mounts.sh names them in LAB_MOUNTS as
// "ID:PATH ..."), checked after each case of a lab test: each must still be the topmost mount at
// its path. One that is gone or covered leaves the lab's engines on the machine's own lock or
// files, and the case fails with that reason instead of with what followed from it.
#pragma once

#include <QtTest>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace tessaway::e2e {

// Why the lab's private mounts are no longer its own ("": they are, or there is no lab).
inline std::string labMountsLost()
{
    const char *wanted = std::getenv("LAB_MOUNTS");
    if (!wanted || !*wanted)
        return "";
    std::map<std::string, std::string> top; // mount point -> the topmost mount's ID there
    std::ifstream info("/proc/self/mountinfo");
    for (std::string line; std::getline(info, line);) {
        std::istringstream fields(line);
        std::string id, parent, device, root, point;
        if (fields >> id >> parent >> device >> root >> point)
            top[point] = id;
    }
    std::istringstream items(wanted);
    for (std::string item; items >> item;) {
        const auto colon = item.find(':');
        const std::string id = item.substr(0, colon), path = colon == std::string::npos ? "" : item.substr(colon + 1);
        const auto now = top.find(path);
        if (now == top.end() || now->second != id)
            return "the lab's private " + path + " is no longer its own (mount " + id + "; now " +
                   (now == top.end() ? std::string("nothing is mounted there") : "mount " + now->second) + ")";
    }
    return "";
}

// For a test's cleanup(): fails the case that just ran when the lab's mounts are not its own
// (and goes on with the rest of the clean-up).
inline void failIfLabMountsLost(const char *file, int line)
{
    if (const std::string lost = labMountsLost(); !lost.empty())
        QTest::qFail(lost.c_str(), file, line);
}

} // namespace tessaway::e2e

#define LAB_MOUNTS_STILL_OWN() tessaway::e2e::failIfLabMountsLost(__FILE__, __LINE__)
