// A private smbd on 127.0.0.1 for the tests: its own smb.conf, port and state directories under
// /tmp, sharing one directory as [share] to guests, who are the user running the test.
#pragma once

#include <chrono>
#include <string>
#include <sys/types.h>
#include <vector>

// What a command wrote, standard output and error together, and its exit status (-1 when it
// did not exit by itself).
struct Captured {
    int status;
    std::string out;
};

// Runs the command in cwd and takes what it writes, killing it when it runs past the limit;
// input, when given, is written to its standard input.
Captured capture(const std::vector<std::string>& words, const std::string& cwd,
                 std::chrono::seconds limit, const std::string& input = "");

// A tool from the PATH or the system's sbin; "" when there is none.
std::string find_tool(const std::string& name);

class SambaServer {
  public:
    SambaServer() = default;
    ~SambaServer();
    SambaServer(const SambaServer&) = delete;
    SambaServer& operator=(const SambaServer&) = delete;

    // Starts the server sharing root, with these lines added to the share's section. "" once
    // it takes connections; else why it could not be started (the test then skips).
    std::string start(const std::string& root, const std::string& share_options = "");
    // Asks it to end, then ends what of it is left.
    void stop();
    bool running() const { return pid > 0; }

    // Runs these smbclient commands over the share as the guest; true when every one succeeded,
    // else false with what it said in *out.
    bool client(const std::string& commands, std::string* out = nullptr);
    // A local file of this size to put on the share.
    std::string payload(long size);
    // Adds the user running the test to the server's accounts with this password.
    bool add_account(const std::string& password, std::string* out);

    std::string url() const;
    std::string config() const { return state + "/smb.conf"; }

    std::string smbd;
    std::string smbclient;
    std::string state;
    std::string user;
    int port = -1;

  private:
    void write_config(const std::string& root, const std::string& share_options);
    std::string start_process();
    pid_t pid = -1;
};
