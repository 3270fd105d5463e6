// Runs a web server for the tests and waits until it accepts connections.
#include "WebServer.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "MediaTools.h"

namespace {

// A full TCP connect to loopback is the test, so true means something listens on the port; the
// probe sends nothing and is closed either way.
bool accepting(uint16_t port)
{
    int probe = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    bool connected = connect(probe, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(probe);
    return connected;
}

}  // namespace

WebServer::WebServer(const std::string& program, const std::string& tag, const std::string& file,
                     const std::string& path)
    : m_program(findProgram(program))
{
    dir = makeTempDir(tag);
    // Chosen before the server runs, because the caller writes this port into the configuration
    // that start() takes.
    port = closedLoopbackPort();
    // The path must begin with a slash: "/a/b.mpg" gives the folder root/a, "/b.mpg" gives root
    // itself.
    std::string folder = dir + "/root" + path.substr(0, path.rfind('/'));
    runProcess({"/bin/mkdir", "-p", folder, dir + "/logs"}, {}, 10000);
    runProcess({"/bin/cp", file, dir + "/root" + path}, {}, 30000);
}

WebServer::~WebServer()
{
    // No child was started; kill() would read a pid of 0 or below as a process group.
    if (m_process.pid <= 0)
        return;
    sendSignal(m_process, SIGKILL);
    waitExit(m_process, 10000);
}

bool WebServer::start(const std::string& configuration, std::vector<std::string> arguments)
{
    if (m_program.empty())
        return false;
    writeFile(dir + "/server.conf", configuration);
    // Only an argument that is exactly "{}" is replaced, not one that contains it.
    for (std::string& argument : arguments)
        if (argument == "{}")
            argument = dir + "/server.conf";
    arguments.insert(arguments.begin(), m_program);
    m_process = startProcess(arguments);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Asks again every 50 ms for up to 20 s. On failure the child is left to the destructor, so
    // errors() can still be read.
    while (!accepting(port) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return accepting(port);
}

std::string WebServer::errors() const
{
    return readFile(m_process.stderrPath) + readFile(dir + "/logs/error.log");
}

// With daemon and master process off, nginx stays the one process that was started, so the
// destructor's SIGKILL leaves no worker behind.
std::string nginxConfiguration(const WebServer& server, const std::string& types)
{
    const std::string& d = server.dir;
    return "daemon off;\nmaster_process off;\nworker_processes 1;\npid " + d + "/nginx.pid;\nerror_log " + d +
           "/logs/error.log;\nevents { worker_connections 16; }\nhttp {\n  access_log " + d +
           "/logs/access.log;\n  client_body_temp_path " + d + "/body;\n  proxy_temp_path " + d +
           "/proxy;\n  fastcgi_temp_path " + d + "/fastcgi;\n  uwsgi_temp_path " + d + "/uwsgi;\n  scgi_temp_path " +
           d + "/scgi;\n  types { " + types + " }\n  server {\n    listen 127.0.0.1:" + std::to_string(server.port) +
           ";\n    root " + d + "/root;\n  }\n}\n";
}
