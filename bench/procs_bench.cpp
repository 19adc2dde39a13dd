// Starting children and serving connections, each next to its hand-written
// reference in the same run:
//   StartPiped + wait        vs posix_spawn + waitpid
//   threadServer             vs accept + std::thread
//   forkServer               vs accept + fork
// Each connection is connect, one line each way, close. Compare the
// medians of several repetitions (--benchmark_repetitions=5).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "config.h"
#include "procs.h"
#include "socket.h"

extern char** environ;

namespace {
// Waits for a StartPiped child the way a caller that has nothing else to do
// would: block until it has ended, then let childRunning reap and unlist it
// (unless the reaper was quicker).
void waitStarted(pid_t pid) {
  siginfo_t info;
  while (waitid(P_PID, (id_t)pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  Util::Procs::childRunning(pid);
}

void BM_StartPipedTrue(benchmark::State& state) {
  const char* argv[] = {"/bin/true", nullptr};
  for (auto _ : state) {
    pid_t pid = Util::Procs::StartPiped(argv, nullptr, nullptr, nullptr);
    if (pid <= 0) state.SkipWithError("start failed");
    waitStarted(pid);
  }
}

void BM_PosixSpawnTrue(benchmark::State& state) {
  // The same streams as StartPiped's null pointers: /dev/null on all three.
  char* argv[] = {const_cast<char*>("/bin/true"), nullptr};
  for (auto _ : state) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    for (int fd = 0; fd < 3; ++fd)
      posix_spawn_file_actions_addopen(&fa, fd, "/dev/null", O_RDWR, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&fa);
    int status;
    waitpid(pid, &status, 0);
  }
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof(buf))) > 0) out.append(buf, (size_t)n);
  return out;
}

void BM_StartPipedEchoOutput(benchmark::State& state) {
  const char* argv[] = {"/bin/echo", "hello", nullptr};
  for (auto _ : state) {
    int out = -1;
    pid_t pid = Util::Procs::StartPiped(argv, nullptr, &out, nullptr);
    if (pid <= 0) state.SkipWithError("start failed");
    benchmark::DoNotOptimize(drain(out));
    close(out);
    waitStarted(pid);
  }
}

void BM_PosixSpawnEchoOutput(benchmark::State& state) {
  char* argv[] = {const_cast<char*>("/bin/echo"), const_cast<char*>("hello"), nullptr};
  for (auto _ : state) {
    int p[2];
    if (pipe2(p, O_CLOEXEC) != 0) state.SkipWithError("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&fa, p[1], 1);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_RDWR, 0);
    pid_t pid;
    if (posix_spawn(&pid, argv[0], &fa, nullptr, argv, environ) != 0) state.SkipWithError("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(p[1]);
    benchmark::DoNotOptimize(drain(p[0]));
    close(p[0]);
    int status;
    waitpid(pid, &status, 0);
  }
}

// ------------------------------------------------------------ serving

// The library's listener on a free loopback port.
Socket::Server listenLoopback(int& port) {
  Socket::Server server(0, std::string("127.0.0.1"), false);
  sockaddr_storage a{};
  socklen_t len = sizeof(a);
  getsockname(server.getSocket(), (sockaddr*)&a, &len);
  port = a.ss_family == AF_INET6 ? ntohs(((sockaddr_in6*)&a)->sin6_port)
                                 : ntohs(((sockaddr_in*)&a)->sin_port);
  return server;
}

// One line in, the same line out, on a plain descriptor.
void echoFd(int fd) {
  char buf[256];
  ssize_t n = read(fd, buf, sizeof(buf));
  if (n > 0 && write(fd, buf, (size_t)n) < 0) {
  }
  close(fd);
}

int echoConn(Socket::Connection& conn) {
  char buf[256];
  int n = 0;
  while (conn.connected() && n == 0) n = conn.iread(buf, sizeof(buf));
  if (n > 0) conn.SendNow(buf, (size_t)n);
  return 0;
}

// Connect, one line each way, close. The client resets the connection on
// close, so that a long run does not use up the ports in TIME_WAIT.
bool oneRequest(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, (sockaddr*)&a, sizeof(a)) == 0 && write(fd, "ping\n", 5) == 5;
  char buf[16];
  ok = ok && read(fd, buf, sizeof(buf)) == 5;
  linger lg = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg));
  close(fd);
  return ok;
}

enum class Server { Threaded, HandThreaded, Forked, HandForked };

// Runs the server in a child process of its own, so that its signal
// handling and children stay out of the benchmark's process.
pid_t startServer(Server kind, int& port) {
  Socket::Server server = listenLoopback(port);
  if (!server.connected()) return -1;
  pid_t pid = fork();
  if (pid != 0) {
    server.drop();
    return pid;
  }
  int fd = server.getSocket();
  switch (kind) {
    case Server::Threaded:
    case Server::Forked: {
      Util::Config::printDebugLevel = 0;
      Util::Config conf("procs_bench");
      conf.activate();
      int r = kind == Server::Threaded ? Util::Config::threadServer(server, echoConn)
                                       : Util::Config::forkServer(server, echoConn);
      _exit(r);
    }
    case Server::HandThreaded:
      while (true) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) std::thread(echoFd, c).detach();
      }
    case Server::HandForked:
      signal(SIGCHLD, SIG_IGN);  // the kernel reaps
      while (true) {
        int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        pid_t child = fork();
        if (child == 0) {
          close(fd);
          echoFd(c);
          _exit(0);
        }
        close(c);
      }
  }
  _exit(0);
}

void runServer(benchmark::State& state, Server kind) {
  int port = 0;
  pid_t server = startServer(kind, port);
  if (server < 0) {
    state.SkipWithError("no listener");
    return;
  }
  for (auto _ : state) {
    if (!oneRequest(port)) {
      state.SkipWithError("request failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  kill(server, SIGTERM);
  int status;
  waitpid(server, &status, 0);
}

void BM_ThreadServer(benchmark::State& state) { runServer(state, Server::Threaded); }
void BM_HandThreadServer(benchmark::State& state) { runServer(state, Server::HandThreaded); }
void BM_ForkServer(benchmark::State& state) { runServer(state, Server::Forked); }
void BM_HandForkServer(benchmark::State& state) { runServer(state, Server::HandForked); }
}  // namespace

BENCHMARK(BM_StartPipedTrue)->UseRealTime();
BENCHMARK(BM_PosixSpawnTrue)->UseRealTime();
BENCHMARK(BM_StartPipedEchoOutput)->UseRealTime();
BENCHMARK(BM_PosixSpawnEchoOutput)->UseRealTime();
BENCHMARK(BM_ThreadServer)->UseRealTime();
BENCHMARK(BM_HandThreadServer)->UseRealTime();
BENCHMARK(BM_ForkServer)->UseRealTime();
BENCHMARK(BM_HandForkServer)->UseRealTime();

BENCHMARK_MAIN();
