"""A private nginx on 127.0.0.1, configured as its users run it: a worker per processor
(Debian's `worker_processes auto`), sendfile, keep-alive and an access log buffered as
ours is (buffer=64k flush=1s)."""
import os
import subprocess

from benchproc import free_port, wait_port


def config(work, root, port, workers="auto", worker_connections=4096):
    logs = os.path.join(work, "logs")
    os.makedirs(logs, exist_ok=True)
    user = "user root;\n" if os.getuid() == 0 else ""
    return f"""{user}worker_processes {workers};
daemon off;
pid {work}/nginx.pid;
error_log {logs}/error.log;
worker_rlimit_nofile 20000;
events {{ worker_connections {worker_connections}; }}
http {{
  access_log {logs}/access.log combined buffer=64k flush=1s;
  sendfile on;
  tcp_nopush on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  default_type application/octet-stream;
  client_body_temp_path {work}/body;
  proxy_temp_path {work}/proxy;
  fastcgi_temp_path {work}/fastcgi;
  uwsgi_temp_path {work}/uwsgi;
  scgi_temp_path {work}/scgi;
  server {{ listen 127.0.0.1:{port}; root {root}; }}
}}
"""


def start(scratch, root, workers="auto"):
    """Starts nginx serving root; the scratch stops it. Returns its port."""
    work = os.path.join(scratch.path, "nginx")
    os.makedirs(work, exist_ok=True)
    port = free_port()
    conf = os.path.join(work, "nginx.conf")
    with open(conf, "w") as f:
        f.write(config(work, root, port, workers))
    process = scratch.server(subprocess.Popen(["nginx", "-p", work, "-c", conf], stdout=subprocess.DEVNULL,
                                              stderr=subprocess.DEVNULL))
    wait_port(port, "nginx", process)
    return port
