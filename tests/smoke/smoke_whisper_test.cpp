// The speech library: backends load, and a file that is not a model is
// refused cleanly.
#include <gtest/gtest.h>

#include <ggml-backend.h>
#include <whisper.h>

#include <fstream>

#include "tests/support/temp_dir.h"

namespace {

TEST(SmokeWhisper, BackendsLoadAndNonModelIsRefused)
{
    // Backends built as separate modules register only here, so this must precede the device
    // count.
    ggml_backend_load_all();
    EXPECT_GT(ggml_backend_dev_count(), 0u) << "no compute backend (the CPU backend should load)";

    test_support::TempDir dir;
    const std::string path = dir.file("not-a-model.bin");
    {
        // The inner block closes the stream, so the bytes are on disk before the loader opens the
        // file.
        std::ofstream f(path, std::ios::binary);
        f << "this is not a model file, just some bytes";
    }
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    whisper_context *ctx = whisper_init_from_file_with_params(path.c_str(), params);
    EXPECT_EQ(ctx, nullptr);
    if (ctx) whisper_free(ctx);

    // A path that does not exist must give null too, just like unusable contents.
    EXPECT_EQ(whisper_init_from_file_with_params(dir.file("missing.bin").c_str(), params), nullptr);
    EXPECT_GT(whisper_lang_max_id(), 0);
    EXPECT_EQ(whisper_lang_id("en"), 0);
}

} // namespace
