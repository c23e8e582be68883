# shellcheck shell=bash
# Sourced by the packaging tests: serves the bare repositories under a
# directory over HTTPS with Basic auth on a free loopback port (nginx in front
# of git http-backend through fcgiwrap). nginx reads the password file for
# every request, so a test may rotate the token there.
#
# https_git_start SCRATCH ROOT HTPASSWD CERT ACCESS_LOG
#   SCRATCH     a directory of its own for the servers' files
#   ROOT        the repositories served: https://127.0.0.1:$https_port/<name>.git
#   HTPASSWD    user:{PLAIN}password lines
#   CERT        where the self-signed certificate goes (the CA to trust)
#   ACCESS_LOG  one line per request: user, Authorization header, status, request
# Sets https_port; https_git_stop stops both servers.

https_nginx_pid='' https_fcgi_pid=''

https_git_start() {
  local scratch=$1 root=$2 htpasswd=$3 cert=$4 access_log=$5 _
  mkdir -p "$scratch/tmp"
  openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
    -keyout "$scratch/key.pem" -out "$cert" 2> /dev/null
  chmod 644 "$cert"
  HOME=$scratch GIT_CONFIG_NOSYSTEM=1 setsid /usr/sbin/fcgiwrap -c 2 -s "unix:$scratch/fcgi.sock" \
    > "$scratch/fcgi.log" 2>&1 &
  https_fcgi_pid=$!
  for _ in $(seq 100); do [ -S "$scratch/fcgi.sock" ] && break; sleep 0.1; done
  # Another test, or another run of the suite, may take the free port before
  # nginx binds it (the host's network is shared): then another port.
  for _ in $(seq 10); do
    https_port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    https_nginx_conf "$scratch" "$root" "$htpasswd" "$cert" "$access_log"
    rm -f "$scratch/nginx.pid" "$scratch/error.log"
    /usr/sbin/nginx -e "$scratch/error.log" -c "$scratch/nginx.conf" > "$scratch/nginx.log" 2>&1 &
    https_nginx_pid=$!
    # nginx writes its pid file once it listens: a connection that succeeds
    # might reach another test's server on the port, the pid file is this one's.
    for _ in $(seq 200); do
      [ -s "$scratch/nginx.pid" ] && return 0
      kill -0 "$https_nginx_pid" 2> /dev/null || break
      sleep 0.1
    done
    kill "$https_nginx_pid" 2> /dev/null
    wait "$https_nginx_pid" 2> /dev/null
    https_nginx_pid=''
    grep -q "Address already in use" "$scratch/error.log" 2> /dev/null || break
  done
  echo "the HTTPS git server did not start:"; cat "$scratch/error.log" "$scratch/fcgi.log"
  return 1
}

# https_nginx_conf SCRATCH ROOT HTPASSWD CERT ACCESS_LOG: nginx's settings for $https_port.
https_nginx_conf() {
  local scratch=$1 root=$2 htpasswd=$3 cert=$4 access_log=$5
  cat > "$scratch/nginx.conf" <<END
user root;
worker_processes 1;
daemon off;
pid $scratch/nginx.pid;
error_log $scratch/error.log;
events { worker_connections 64; }
http {
  log_format withauth '\$remote_user "\$http_authorization" \$status \$request';
  access_log $access_log withauth;
  client_body_temp_path $scratch/tmp/body;
  fastcgi_temp_path $scratch/tmp/fcgi;
  proxy_temp_path $scratch/tmp/proxy;
  uwsgi_temp_path $scratch/tmp/uwsgi;
  scgi_temp_path $scratch/tmp/scgi;
  server {
    listen 127.0.0.1:$https_port ssl;
    ssl_certificate $cert;
    ssl_certificate_key $scratch/key.pem;
    location / {
      auth_basic "git";
      auth_basic_user_file $htpasswd;
      include /etc/nginx/fastcgi_params;
      fastcgi_param SCRIPT_FILENAME /usr/lib/git-core/git-http-backend;
      fastcgi_param GIT_PROJECT_ROOT $root;
      fastcgi_param GIT_HTTP_EXPORT_ALL "";
      fastcgi_param PATH_INFO \$uri;
      fastcgi_param REMOTE_USER \$remote_user;
      fastcgi_pass unix:$scratch/fcgi.sock;
    }
  }
}
END
}

https_git_stop() {
  [ -n "$https_nginx_pid" ] && kill "$https_nginx_pid" 2> /dev/null
  # fcgiwrap's workers with it: it leads a session of its own.
  [ -n "$https_fcgi_pid" ] && kill -- "-$https_fcgi_pid" 2> /dev/null
  # Both gone, fcgiwrap's workers too, before the caller removes their files:
  # what has not ended within 5 s is killed.
  local pid killer tries=50
  for pid in $https_nginx_pid $https_fcgi_pid; do
    (sleep 5; kill -KILL "$pid" 2> /dev/null) &
    killer=$!
    wait "$pid" 2> /dev/null || true
    kill "$killer" 2> /dev/null || true
    wait "$killer" 2> /dev/null || true
  done
  while [ -n "$https_fcgi_pid" ] && kill -0 -- "-$https_fcgi_pid" 2> /dev/null; do
    [ $((tries -= 1)) -gt 0 ] || { kill -KILL -- "-$https_fcgi_pid" 2> /dev/null; break; }
    sleep 0.1
  done
  https_nginx_pid='' https_fcgi_pid=''
  return 0
}
