# nginx configurations of bench/run. Sourced; each function prints one file.
# Both instances run in the foreground as a single process (no master), so
# that the pid bench/run holds is the process whose CPU time and memory count.

qf_nginx_common() {
  local dir=$1 name=$2
  cat <<CONF
daemon off;
master_process off;
worker_processes 1;
worker_rlimit_nofile 20000;
error_log $dir/$name-error.log warn;
pid $dir/$name.pid;
events { worker_connections 19500; multi_accept on; }
CONF
}

qf_nginx_http_common() {
  local dir=$1 name=$2
  cat <<CONF
  access_log off;
  keepalive_requests 1000000;
  keepalive_timeout 120s;
  client_max_body_size 4m;
  client_body_buffer_size 1m;
  client_body_temp_path $dir/$name-body;
  proxy_temp_path $dir/$name-proxy;
CONF
}

# The fast upstream: fixed answers under three base paths (json, sse, slow).
# nginx cannot look into the JSON body, so the base path tells a streamed
# request from a plain one; "slow" sends the event stream at $5 bytes/s.
qf_nginx_upstream_conf() {
  local dir=$1 port=$2 completion=$3 events=$4 slow_rate=$5 slow_events=$6
  qf_nginx_common "$dir" upstream
  echo "http {"
  qf_nginx_http_common "$dir" upstream
  cat <<CONF
  server {
    listen 127.0.0.1:$port backlog=16384;
    location = /health {
      default_type application/json;
      return 200 '{"service":"quillfen","status":"healthy","version":"0.1.0"}';
    }
    location = /json/chat/completions {
      default_type application/json;
      add_header x-request-id bench-request;
      add_header x-ratelimit-remaining-requests 9999;
      return 200 '$completion';
    }
    location = /sse/chat/completions {
      default_type text/event-stream;
      return 200 '$events';
    }
    location = /slow/chat/completions {
      default_type text/event-stream;
      limit_rate $slow_rate;
      return 200 '$slow_events';
    }
  }
}
CONF
}

# The plain reverse proxy: no body work, kept-alive upstream connections,
# no buffering of event streams.
qf_nginx_proxy_conf() {
  local dir=$1 port=$2 upstream_port=$3
  qf_nginx_common "$dir" proxy
  echo "http {"
  qf_nginx_http_common "$dir" proxy
  cat <<CONF
  upstream fast { server 127.0.0.1:$upstream_port; keepalive 128; }
  server {
    listen 127.0.0.1:$port backlog=16384;
    proxy_http_version 1.1;
    proxy_set_header Connection "";
    location /json/ { proxy_pass http://fast; }
    location / { proxy_pass http://fast; proxy_buffering off; }
  }
}
CONF
}
