// Running build/wq5check from a test, its standard output and error sent to
// a file.
#ifndef WQ5_TESTS_WQ5CHECK_RUN_H
#define WQ5_TESTS_WQ5CHECK_RUN_H

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace wq5test {

// The checker's exit status, or -1 when it could not be started or did not
// exit normally; what it printed lands in `outFile` and in `output`.
inline int runWq5check(std::vector<std::string> args, const std::string& outFile, std::string* output)
{
    args.insert(args.begin(), std::string(WQ5_BUILD_DIR) + "/wq5check");
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e)
        env.emplace_back(*e);
    const pid_t pid = spawn(args, env, outFile);
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status))
        return -1;
    *output = readFile(outFile);
    return WEXITSTATUS(status);
}

}  // namespace wq5test

#endif
