// A web server nobody here wrote (nginx, lighttpd), in the foreground on a
// free loopback port, with a folder of its own holding its configuration,
// its logs and one file to serve.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Process.h"

class WebServer {
public:
    // Serves a copy of file at path (below its root folder, dir + "/root").
    WebServer(const std::string& program, const std::string& tag, const std::string& file, const std::string& path);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Starts it with the arguments ({} stands for the configuration file)
    // and waits until it accepts connections.
    bool start(const std::string& configuration, std::vector<std::string> arguments);
    std::string errors() const;

    std::string dir;
    uint16_t port = 0;

private:
    std::string m_program;
    ChildProcess m_process;
};

// nginx's configuration for the server: one process in the foreground, its
// files in the server's folder, the file types given (e.g. "video/mpeg cgi;").
std::string nginxConfiguration(const WebServer& server, const std::string& types);
