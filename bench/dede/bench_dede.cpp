// Benchmark: dede renders a two-track edit (a colour clip over a tone) to a
// Matroska file; the peer is a bare program that builds the same producer
// (the framework's argument-list service, same arguments) and the same
// avformat consumer through the framework's API and waits for it to stop.
// Both run as fresh processes, so start-up is counted alike. Not a test; run
// by hand:
//   bench_dede [seconds=60] [runs=5] [vcodec=libx264]
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <framework/mlt.h>

namespace {

// The bare loop: producer and consumer straight from the framework.
int bare(int argc, char **argv)
{
    // argv: --bare out.mkv vcodec edit-args...
    mlt_repository repo = mlt_factory_init(nullptr);
    if (!repo)
        return 1;
    mlt_profile profile = mlt_profile_init(nullptr);
    std::vector<char *> edit(argv + 4, argv + argc);
    edit.push_back(nullptr);
    mlt_producer producer = mlt_factory_producer(profile, "melt", edit.data());
    mlt_consumer consumer = mlt_factory_consumer(profile, "avformat", argv[2]);
    if (!producer || !consumer)
        return 1;
    mlt_properties_set(MLT_CONSUMER_PROPERTIES(consumer), "vcodec", argv[3]);
    mlt_consumer_connect(consumer, MLT_PRODUCER_SERVICE(producer));
    if (mlt_consumer_start(consumer) != 0)
        return 1;
    struct timespec ts = {0, 40 * 1000 * 1000};
    while (!mlt_consumer_is_stopped(consumer))
        nanosleep(&ts, nullptr);
    mlt_consumer_stop(consumer);
    // Like dede, leave the rest to the process exit.
    return 0;
}

struct Timing {
    double wall, cpu;
};

Timing run(const std::vector<std::string> &args)
{
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        freopen("/dev/null", "r", stdin);
        freopen("/dev/null", "w", stderr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage usage {};
    wait4(pid, &status, 0, &usage);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const double cpu = usage.ru_utime.tv_sec + usage.ru_utime.tv_usec / 1e6 + usage.ru_stime.tv_sec
                       + usage.ru_stime.tv_usec / 1e6;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "bench_dede: %s failed (status %d)\n", args[0].c_str(), status);
        std::exit(1);
    }
    return {seconds, cpu};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char **argv)
{
    if (argc > 1 && !std::strcmp(argv[1], "--bare"))
        return bare(argc, argv);

    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
    const std::string vcodec = argc > 3 ? argv[3] : "libx264";
    if (!(seconds > 0) || runs < 1) {
        std::fprintf(stderr, "usage: bench_dede [seconds] [runs] [vcodec]\n");
        return 2;
    }
    const std::string out = "/tmp/bench_dede_" + std::to_string(getpid()) + ".mkv";
    const std::string last = "out=" + std::to_string(static_cast<int>(seconds * 25) - 1);
    const std::vector<std::string> edit = {"color:red", last, "-track", "tone", last};

    std::vector<std::string> dede_args = {DEDE_EXE, "-silent"};
    dede_args.insert(dede_args.end(), edit.begin(), edit.end());
    dede_args.insert(dede_args.end(), {"-consumer", "avformat:" + out, "vcodec=" + vcodec});
    std::vector<std::string> bare_args = {"/proc/self/exe", "--bare", out, vcodec};
    bare_args[0] = std::string(realpath("/proc/self/exe", nullptr));
    bare_args.insert(bare_args.end(), edit.begin(), edit.end());

    run(dede_args);  // warm the caches
    std::vector<double> wall_dede, wall_bare, cpu_dede, cpu_bare;
    for (int i = 0; i < runs; i++) {
        const Timing b = run(bare_args);
        const Timing d = run(dede_args);
        wall_bare.push_back(b.wall);
        cpu_bare.push_back(b.cpu);
        wall_dede.push_back(d.wall);
        cpu_dede.push_back(d.cpu);
    }
    std::remove(out.c_str());
    std::printf("edit: %.0f s at 25 fps (%d frames), two tracks, vcodec %s, %d runs (medians)\n", seconds,
                static_cast<int>(seconds * 25), vcodec.c_str(), runs);
    std::printf("bare framework program: wall %.3f s, cpu %.3f s\n", median(wall_bare), median(cpu_bare));
    std::printf("dede:                   wall %.3f s, cpu %.3f s\n", median(wall_dede), median(cpu_dede));
    std::printf("ratio dede/bare:        wall %.3f, cpu %.3f (aim: within 1.02)\n",
                median(wall_dede) / median(wall_bare), median(cpu_dede) / median(cpu_bare));
    return 0;
}
