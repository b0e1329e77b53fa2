/*
 * Runs a private nginx for one test. Start hands CServerProcess a callback that runs once a free
 * port is known. The callback writes a configuration into the temporary folder and returns the
 * nginx command line; CServerProcess then spawns it and waits for the port. The configuration
 * keeps nginx in the foreground as one process, puts every log, pid and temporary path under the
 * folder's "nginx" subfolder, and serves its "www" subfolder.
 */
#include "nginx_server.h"

#include <sys/stat.h>

#include <utility>

#include "temp_dir.h"

namespace AppTest {

// Keeps only a reference to `folder`, which must outlive the server because Start's callback reads
// its path.
CNginxServer::CNginxServer(const CTempDir& folder, std::string locations, std::string certFile,
                           std::string keyFile)
    : m_folder(folder),
      m_locations(std::move(locations)),
      m_cert(std::move(certFile)),
      m_key(std::move(keyFile)) {}

std::string CNginxServer::Base() const {
    return (m_cert.empty() ? "http://127.0.0.1:" : "https://127.0.0.1:") + std::to_string(Port());
}

bool CNginxServer::Start() {
    // The lambda captures nothing, so it converts to the plain function pointer Prepare; the
    // object reaches it through `context` instead.
    const auto prepare = [](unsigned short port, void* context) {
        const auto& self = *static_cast<const CNginxServer*>(context);
        const std::string dir = self.m_folder.Path() + "/nginx";
        ::mkdir(dir.c_str(), 0755);
        ::mkdir((self.m_folder.Path() + "/www").c_str(), 0755);
        const bool tls = !self.m_cert.empty();
        std::string conf =
            "daemon off;\nmaster_process off;\nworker_processes 1;\n"
            "error_log " +
            dir + "/error.log;\npid " + dir +
            "/nginx.pid;\n"
            "events { worker_connections 64; }\n"
            "http {\n"
            "  access_log off;\n  default_type text/html;\n"
            "  client_body_temp_path " +
            dir + "/body;\n  proxy_temp_path " + dir +
            "/proxy;\n"
            "  fastcgi_temp_path " +
            dir + "/fastcgi;\n  uwsgi_temp_path " + dir +
            "/uwsgi;\n"
            "  scgi_temp_path " +
            dir +
            "/scgi;\n"
            "  server {\n"
            "    listen 127.0.0.1:" +
            std::to_string(port) + (tls ? " ssl" : "") +
            ";\n"
            "    root " +
            self.m_folder.Path() + "/www;\n";
        if (tls) {
            conf += "    ssl_certificate " + self.m_cert + ";\n    ssl_certificate_key " +
                    self.m_key + ";\n";
        }
        conf += self.m_locations + "\n  }\n}\n";
        self.m_folder.Write("nginx/nginx.conf", conf);
        return std::vector<std::string>{
            "nginx", "-p", dir + "/", "-e", dir + "/error.log", "-c", dir + "/nginx.conf"};
    };
    // CServerProcess calls prepare again for every port it tries, so the configuration is
    // rewritten to match each new port.
    return m_process.Start(prepare, this);
}

}  // namespace AppTest
