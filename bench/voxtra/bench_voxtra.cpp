// voxtra on N seconds of audio with a generated tiny-shaped model, against
// a bare loop that loads the same model and calls the library's full
// transcription on the same samples with the same parameters.
//   bench_voxtra [seconds=60] [runs=3]
// Prints the median wall times, their ratio, and voxtra's peak memory for
// the input and for twice its length.
#include "voxtra/common-whisper.h"

#include "tests/support/audio_fixture.h"
#include "tests/support/temp_dir.h"

#include <ggml-backend.h>
#include <whisper.h>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

namespace {

double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct Run {
    double wall, cpu; // seconds
    long rss;         // peak, kB
};

// Runs a program with its output thrown away.
Run run(const std::vector<std::string> &args)
{
    const double t0 = now();
    const pid_t pid = fork();
    if (pid == 0) {
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        std::vector<char *> argv;
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    struct rusage ru {};
    wait4(pid, &status, 0, &ru);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "%s failed (%d)\n", args[0].c_str(), status);
    const double cpu = double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
                       double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
    return {now() - t0, cpu, ru.ru_maxrss};
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void silent(enum ggml_log_level, const char *, void *) {}

// The library call voxtra makes for "-t 2 -bs 1 -nf" and nothing around it
// but loading the model and the samples.
double bare(const std::string &model, const std::string &wav)
{
    const double t0 = now();
    std::vector<float> pcm;
    std::vector<std::vector<float>> st;
    read_audio_data(wav, pcm, st, false);
    whisper_context_params cp = whisper_context_default_params();
    whisper_context *ctx = whisper_init_from_file_with_params(model.c_str(), cp);
    whisper_full_params wp = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    wp.n_threads = 2;
    wp.print_progress = false;
    wp.print_realtime = false;
    wp.temperature_inc = 0.0f;
    wp.language = "en";
    wp.initial_prompt = "";
    wp.beam_search.beam_size = 1;
    // voxtra hands the library these two callbacks; BARE_NO_CALLBACKS=1 shows what they cost.
    if (!getenv("BARE_NO_CALLBACKS")) {
        static bool flags[2] = {false, false};
        wp.encoder_begin_callback = [](whisper_context *, whisper_state *, void *u) { return !*static_cast<bool *>(u); };
        wp.encoder_begin_callback_user_data = &flags[0];
        wp.abort_callback = [](void *u) { return *static_cast<bool *>(u); };
        wp.abort_callback_user_data = &flags[1];
    }
    if (whisper_full_parallel(ctx, wp, pcm.data(), int(pcm.size()), 1) != 0)
        fprintf(stderr, "bare run failed\n");
    whisper_free(ctx);
    return now() - t0;
}

} // namespace

int main(int argc, char **argv)
{
    // The bare loop runs as a process of its own too, like voxtra.
    if (argc == 4 && std::string(argv[1]) == "--bare") {
        ggml_backend_load_all();
        whisper_log_set(silent, nullptr);
        bare(argv[2], argv[3]);
        return 0;
    }
    const int seconds = argc > 1 ? atoi(argv[1]) : 60;
    const int runs = argc > 2 ? atoi(argv[2]) : 3;
    test_support::TempDir dir;
    const std::string model = dir.file("tiny.bin");
    run({MAKE_MODEL_EXE, model, "--state", "24", "--heads", "6", "--layers", "4"});
    const std::string wav = dir.file("in.wav"), wav2 = dir.file("in2.wav");
    test_support::write_wav(wav, test_support::tone(16000 * seconds, 16000, 440.0, 0.3), 16000, 1);
    test_support::write_wav(wav2, test_support::tone(16000 * seconds * 2, 16000, 440.0, 0.3), 16000, 1);

    char self[4096];
    const ssize_t n_self = readlink("/proc/self/exe", self, sizeof(self) - 1);
    self[n_self > 0 ? n_self : 0] = 0;

    std::vector<double> t_vox, t_bare, c_vox, c_bare;
    long rss = 0;
    const std::vector<std::string> vox = {VOXTRA_EXE, "-m", model, "-t", "2", "-bs", "1", "-nf", "-otxt", "-of",
                                          dir.file("out"), wav};
    for (int i = 0; i < runs; ++i) {
        const Run v = run(vox);
        t_vox.push_back(v.wall);
        c_vox.push_back(v.cpu);
        rss = std::max(rss, v.rss);
        const Run b = run({self, "--bare", model, wav});
        t_bare.push_back(b.wall);
        c_bare.push_back(b.cpu);
    }
    std::vector<std::string> vox2 = vox;
    vox2.back() = wav2;
    const long rss2 = run(vox2).rss;

    const double mv = median(t_vox), mb = median(t_bare);
    printf("input %d s, %d runs, tiny-shaped model (4 layers, 6 heads, state 24), -t 2 -bs 1 -nf\n", seconds, runs);
    printf("voxtra (process, median): %.3f s\n", mv);
    printf("bare library loop (process, median): %.3f s\n", mb);
    printf("overhead (wall): %+.2f %%\n", (mv / mb - 1.0) * 100.0);
    printf("cpu time (median): voxtra %.3f s, bare %.3f s, overhead %+.2f %%\n", median(c_vox), median(c_bare),
           (median(c_vox) / median(c_bare) - 1.0) * 100.0);
    printf("voxtra peak RSS: %ld kB for %d s, %ld kB for %d s (samples alone grow by %d kB)\n", rss, seconds, rss2,
           seconds * 2, seconds * 16000 * 4 / 1024);
    return 0;
}
