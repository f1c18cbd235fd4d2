// A stand-in for an inference engine executable (installed as "vllm" or
// "llama-server" in a test's folder on PATH). It reads --host/--port and the
// model names from its arguments and serves an OpenAI-compatible API with
// streamed completions. FAKE_ENGINE_MODE makes it fail the way engines do:
// "crash" (a traceback, exit 1) or "oom" (CUDA out of memory, exit 1).
// FAKE_ENGINE_PID_FILE makes it start a child of its own first and write that
// child's pid there, so a test can check that stopping the engine ends its tree.
// FAKE_ENGINE_TOKENS and FAKE_ENGINE_TOKEN_GAP_MS set how many tokens a stream
// has and how long each takes (16 and 3 by default), so a test can catch a
// benchmark in the middle of its workload; every stream is logged as it
// starts, the way uvicorn logs a request. FAKE_ENGINE_SLOW_SHUTDOWN=1 makes it
// announce the polite stop signal and keep serving, as an engine stuck in its
// shutdown does.
//
// More ways to die, for the process-lifetime tests: FAKE_ENGINE_MODE=segv
// prints a fatal Python error and exits 139 at once; "exit-mid-stream" exits 3
// in the middle of the first stream; "decoy" serves for a moment, exits 3, and
// leaves behind a server of another session on the same port (its pid in
// FAKE_ENGINE_DECOY_PID_FILE) that answers like an engine would.
//
// Installed as "llama-server" it behaves as llama.cpp's server does where a
// client can tell: its help and version ("version: 4748 (c392e5094)"), the
// flash-attention spelling of an older build (a bare switch that refuses
// "--flash-attn on" with "error: invalid argument: on") unless
// FAKE_LLAMA_FLASH_ATTN=value asks for the newer on|off|auto form, binding with
// SO_REUSEPORT alone (refused while the port has connections in TIME-WAIT,
// answered with "couldn't bind HTTP server socket, hostname: H, port: P"), and
// keeping its listening socket for FAKE_ENGINE_LINGER_MS (700 by default) after
// SIGTERM before it exits. It closes each connection itself after the response
// (llama.cpp does so with a connection idle for five seconds), so that its port
// is left with connections in TIME-WAIT whenever it stops.
// FAKE_ENGINE_MODE=bind-error prints that bind failure and exits at once.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

using json = nlohmann::json;

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

json piece(bool chat, const std::string& model, const std::string& text) {
  json choice = {{"index", 0}, {"finish_reason", nullptr}};
  if (chat) {
    choice["delta"] = {{"content", text}};
  } else {
    choice["text"] = text;
  }
  return {{"id", "cmpl-fake"},
          {"object", chat ? "chat.completion.chunk" : "text_completion"},
          {"model", model},
          {"choices", json::array({choice})}};
}

int envInt(const char* name, int fallback) {
  const std::string v = env(name);
  if (v.empty()) return fallback;
  try {
    return std::stoi(v);
  } catch (...) {
    return fallback;
  }
}

// Says so on every SIGTERM and goes on serving. The signal is taken by a
// thread of its own with sigwait: a handler could be held back for as long as
// the listening thread waits in accept (as ThreadSanitizer delivers signals).
void announceStopsAndKeepServing() {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term] {
    for (;;) {
      int sig = 0;
      if (sigwait(&term, &sig) != 0) continue;
      static const char text[] = "INFO fake engine: shutdown requested, still draining\n";
      [[maybe_unused]] auto n = ::write(1, text, sizeof text - 1);
    }
  }).detach();
}

constexpr const char* kLlamaVersion =
    "version: 4748 (c392e5094)\nbuilt with cc (Debian 12.2.0-14) 12.2.0 for x86_64-linux-gnu\n";

// The lines of llama-server's --help around the flash-attention option, in the
// older build's form (a switch) or the newer one (a value).
void printLlamaHelp(bool switchForm) {
  std::printf(
      "----- common params -----\n\n"
      "-h,    --help, --usage                  print usage and exit\n"
      "--version                               show version and build info\n"
      "-c,    --ctx-size N                     size of the prompt context (default: 4096)\n");
  if (switchForm) {
    std::printf(
        "-fa,   --flash-attn                     enable Flash Attention (default: disabled)\n"
        "                                        (env: LLAMA_ARG_FLASH_ATTN)\n");
  } else {
    std::printf(
        "-fa,   --flash-attn [on|off|auto]       set Flash Attention use ('on', 'off', or "
        "'auto', default: 'auto')\n"
        "                                        (env: LLAMA_ARG_FLASH_ATTN)\n");
  }
  std::printf(
      "-np,   --parallel N                     number of parallel sequences to decode "
      "(default: 1)\n");
}

// llama-server's refusal of a flash-attention spelling its build does not take.
bool llamaRefusesArguments(const std::vector<std::string>& args, bool switchForm) {
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--flash-attn" && args[i] != "-fa") continue;
    const bool valueFollows = i + 1 < args.size() && args[i + 1].rfind("-", 0) != 0;
    if (switchForm && valueFollows) {
      std::fprintf(stderr, "error: invalid argument: %s\n", args[i + 1].c_str());
      return true;
    }
    if (!switchForm && !valueFollows) {
      std::fprintf(stderr, "error while handling argument \"%s\": expected 'on', 'off' or 'auto'\n",
                   args[i].c_str());
      return true;
    }
  }
  return false;
}

void printLlamaBindFailure(const std::string& host, const std::string& port) {
  std::fprintf(stderr, "main: couldn't bind HTTP server socket, hostname: %s, port: %s\n",
               host.c_str(), port.c_str());
  std::fprintf(stderr, "srv    operator(): operator(): cleaning up before exit...\n");
}

// On SIGTERM llama-server goes on listening while it shuts down (one to three
// seconds have been seen with streams in flight), then exits, leaving its
// connections to the kernel.
void lingerAfterStopSignal(std::chrono::milliseconds linger) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);
  std::thread([term, linger] {
    int sig = 0;
    while (sigwait(&term, &sig) != 0) {
    }
    static const char text[] = "srv  operator(): operator(): cleaning up before exit...\n";
    [[maybe_unused]] auto n = ::write(2, text, sizeof text - 1);
    std::this_thread::sleep_for(linger);
    _exit(0);
  }).detach();
}

void writePid(const std::string& file, pid_t pid) {
  if (file.empty()) return;
  std::ofstream(file + ".tmp") << pid << "\n";
  std::rename((file + ".tmp").c_str(), file.c_str());
}

void complete(bool chat, const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  if (body.is_discarded()) {
    res.status = 400;
    return;
  }
  const std::string model = body.value("model", "");
  const int tokens = envInt("FAKE_ENGINE_TOKENS", 16);
  const auto gap = std::chrono::milliseconds(envInt("FAKE_ENGINE_TOKEN_GAP_MS", 3));
  std::printf("INFO:     %s:%d - \"POST %s HTTP/1.1\" 200 OK\n", req.remote_addr.c_str(),
              req.remote_port, req.path.c_str());
  std::fflush(stdout);
  res.set_chunked_content_provider(
      "text/event-stream",
      [chat, model, tokens, gap, n = 0](size_t, httplib::DataSink& sink) mutable {
        // Each stream is paced, so more concurrent streams give more throughput.
        std::this_thread::sleep_for(gap);
        if (n == 2 && env("FAKE_ENGINE_MODE") == "exit-mid-stream") {
          std::fprintf(stderr, "RuntimeError: worker died\n");
          std::fflush(stderr);
          _exit(3);
        }
        if (n < tokens) {
          std::string s = "data: " + piece(chat, model, " tok" + std::to_string(n)).dump() + "\n\n";
          ++n;
          return sink.write(s.data(), s.size());
        }
        json last = piece(chat, model, "");
        if (chat) {
          last["choices"][0]["delta"] = json::object();
        } else {
          last["choices"][0].erase("text");
        }
        last["choices"][0]["finish_reason"] = "length";
        last["usage"] = {
            {"prompt_tokens", 32}, {"completion_tokens", tokens}, {"total_tokens", 32 + tokens}};
        std::string s = "data: " + last.dump() + "\n\ndata: [DONE]\n\n";
        sink.write(s.data(), s.size());
        sink.done();
        return true;
      });
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const std::string self = argv[0];
  const bool llama = self.substr(self.find_last_of('/') + 1) == "llama-server";
  const bool switchForm = env("FAKE_LLAMA_FLASH_ATTN") != "value";
  // Environment checks ask for help and the version to see that it runs at all.
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    if (llama) {
      printLlamaHelp(switchForm);
    } else {
      std::printf("usage: vllm [-h] [-v] {chat,complete,serve,bench} ...\n");
    }
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--version" || args[0] == "-v")) {
    std::printf("%s", llama ? kLlamaVersion : "0.11.0\n");
    return 0;
  }
  if (llama && llamaRefusesArguments(args, switchForm)) return 1;
  std::string host = "127.0.0.1", port = "8000";
  std::vector<std::string> models;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    const bool hasValue = i + 1 < args.size();
    if (a == "--host" && hasValue)
      host = args[++i];
    else if (a == "--port" && hasValue)
      port = args[++i];
    else if ((a == "--served-model-name" || a == "--alias" || a == "--model") && hasValue)
      models.push_back(args[++i]);
    else if (a == "serve" && i == 0 && hasValue)
      models.push_back(args[++i]);
  }
  std::printf("INFO fake engine starting on %s:%s\n", host.c_str(), port.c_str());
  std::fflush(stdout);

  const std::string mode = env("FAKE_ENGINE_MODE");
  if (mode == "bind-error") {
    printLlamaBindFailure(host, port);
    return 1;
  }
  if (mode == "crash") {
    std::fprintf(stderr,
                 "Traceback (most recent call last):\n"
                 "  File \"engine.py\", line 12, in <module>\n"
                 "RuntimeError: CUDA error: no kernel image is available for execution on the "
                 "device\n");
    return 1;
  }
  if (mode == "segv") {
    std::fprintf(stderr, "Fatal Python error: Segmentation fault\n");
    std::fflush(stderr);
    return 139;
  }
  if (mode == "decoy") {
    const pid_t engine = getpid();
    pid_t decoy = fork();
    if (decoy == 0) {
      // Someone else's server: a session of its own, up once the engine is gone.
      setsid();
      while (getppid() == engine) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      writePid(env("FAKE_ENGINE_DECOY_PID_FILE"), getpid());
      for (int fd = 0; fd < 3; ++fd) close(fd);
    } else {
      std::printf("INFO starting\n");
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return 3;
    }
  }
  if (mode == "oom") {
    std::fprintf(stderr,
                 "torch.OutOfMemoryError: CUDA out of memory. Tried to allocate 2.00 GiB. GPU 0 "
                 "has a total capacity of 7.79 GiB of which 1.01 GiB is free.\n");
    return 1;
  }
  if (const std::string pidFile = env("FAKE_ENGINE_PID_FILE"); !pidFile.empty()) {
    pid_t child = fork();
    if (child == 0) {
      // Like an engine's worker: it does nothing but stay alive.
      execl("/bin/sleep", "sleep", "1000", static_cast<char*>(nullptr));
      _exit(127);
    }
    writePid(pidFile, child);
  }

  if (env("FAKE_ENGINE_SLOW_SHUTDOWN") == "1") {
    announceStopsAndKeepServing();
  } else if (llama) {
    lingerAfterStopSignal(std::chrono::milliseconds(envInt("FAKE_ENGINE_LINGER_MS", 700)));
  }

  httplib::Server srv;
  srv.new_task_queue = [] { return new httplib::ThreadPool(32); };
  // llama.cpp keeps its HTTP library's SO_REUSEPORT alone; uvicorn sets
  // SO_REUSEADDR, so that the port is free again as soon as the engine is gone.
  if (llama) {
    srv.set_keep_alive_max_count(1);
  } else {
    srv.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
  }
  srv.Get("/v1/models", [&](const httplib::Request&, httplib::Response& res) {
    json data = json::array();
    for (const auto& m : models) data.push_back({{"id", m}, {"object", "model"}});
    res.set_content(json{{"object", "list"}, {"data", data}}.dump(), "application/json");
  });
  srv.Post("/v1/completions",
           [](const httplib::Request& req, httplib::Response& res) { complete(false, req, res); });
  srv.Post("/v1/chat/completions",
           [](const httplib::Request& req, httplib::Response& res) { complete(true, req, res); });
  if (!srv.listen(host, std::stoi(port))) {
    if (llama) {
      printLlamaBindFailure(host, port);
    } else {
      std::fprintf(stderr, "OSError: [Errno 98] Address already in use\n");
    }
    return 1;
  }
  return 0;
}
