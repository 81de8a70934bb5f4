// Writes a small model file in libwhisper's format whose output is fixed:
// every weight is zero except the layer-norm gains, the final layer norm
// gives the unit vector e0 whatever the input, so the logits are column 0
// of the token embedding, where one token (the dominant one) is large.
//   make_tiny_model OUT [--state S] [--heads H] [--layers L]
//                   [--dominant ID | --eot] [--text TEXT] [--multilingual]
// With --eot the end-of-text token dominates and nothing is transcribed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

struct Writer {
    FILE *f;
    void i32(int32_t v) { fwrite(&v, 4, 1, f); }
    void u32(uint32_t v) { fwrite(&v, 4, 1, f); }
    void bytes(const std::string &s) { fwrite(s.data(), 1, s.size(), f); }
    // A float32 tensor with ne0 first; `fill` sets its values (zeros otherwise).
    void tensor(const std::string &name, std::vector<int32_t> ne, const std::vector<float> &data = {})
    {
        size_t n = 1;
        for (int32_t d : ne)
            n *= size_t(d);
        i32(int32_t(ne.size()));
        i32(int32_t(name.size()));
        i32(0); // F32
        for (int32_t d : ne)
            i32(d);
        bytes(name);
        std::vector<float> values = data;
        values.resize(n, 0.0f);
        fwrite(values.data(), sizeof(float), n, f);
    }
};

} // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: make_tiny_model OUT [--state S] [--heads H] [--layers L] [--dominant ID | --eot] "
                        "[--text TEXT] [--multilingual]\n");
        return 2;
    }
    int S = 8, H = 2, L = 1, dominant = 1000;
    bool multilingual = false, eot = false;
    std::string text = " \"quoted\"";
    for (int i = 2; i < argc; ++i) {
        const std::string a = argv[i];
        auto next = [&]() -> const char * {
            if (i + 1 >= argc) {
                fprintf(stderr, "missing value for %s\n", a.c_str());
                exit(2);
            }
            return argv[++i];
        };
        if (a == "--state") S = atoi(next());
        else if (a == "--heads") H = atoi(next());
        else if (a == "--layers") L = atoi(next());
        else if (a == "--dominant") dominant = atoi(next());
        else if (a == "--text") text = next();
        else if (a == "--multilingual") multilingual = true;
        else if (a == "--eot") eot = true;
        else {
            fprintf(stderr, "unknown option %s\n", a.c_str());
            return 2;
        }
    }
    const int n_vocab = multilingual ? 51865 : 51864;
    const int eot_id = multilingual ? 50257 : 50256;
    if (eot)
        dominant = eot_id;
    const int n_audio_ctx = 1500, n_text_ctx = 448, n_mels = 80, n_fft = 201;

    FILE *f = fopen(argv[1], "wb");
    if (!f) {
        perror(argv[1]);
        return 1;
    }
    Writer w{f};
    w.u32(0x67676d6c);
    for (int32_t v : {n_vocab, n_audio_ctx, S, H, L, n_text_ctx, S, H, L, n_mels, 0})
        w.i32(v);

    // Mel filters: a small constant keeps the log-mel finite.
    w.i32(n_mels);
    w.i32(n_fft);
    const std::vector<float> filters(size_t(n_mels * n_fft), 0.01f);
    fwrite(filters.data(), sizeof(float), filters.size(), f);

    // Vocabulary up to the dominant token; the loader names the rest.
    const int n_words = dominant < eot_id ? dominant + 1 : 256;
    w.i32(n_words);
    for (int i = 0; i < n_words; ++i) {
        // The library looks up the blank and the line feed by text.
        std::string word = "w" + std::to_string(i);
        if (i == 220)
            word = " ";
        else if (i == 198)
            word = "\n";
        if (i == dominant)
            word = text;
        w.u32(uint32_t(word.size()));
        w.bytes(word);
    }

    const std::vector<float> ones(size_t(S), 1.0f);
    auto block = [&](const std::string &p, bool cross) {
        w.tensor(p + "mlp_ln.weight", {S}, ones);
        w.tensor(p + "mlp_ln.bias", {S});
        w.tensor(p + "mlp.0.weight", {S, 4 * S});
        w.tensor(p + "mlp.0.bias", {4 * S});
        w.tensor(p + "mlp.2.weight", {4 * S, S});
        w.tensor(p + "mlp.2.bias", {S});
        w.tensor(p + "attn_ln.weight", {S}, ones);
        w.tensor(p + "attn_ln.bias", {S});
        w.tensor(p + "attn.query.weight", {S, S});
        w.tensor(p + "attn.query.bias", {S});
        w.tensor(p + "attn.key.weight", {S, S});
        w.tensor(p + "attn.value.weight", {S, S});
        w.tensor(p + "attn.value.bias", {S});
        w.tensor(p + "attn.out.weight", {S, S});
        w.tensor(p + "attn.out.bias", {S});
        if (cross) {
            w.tensor(p + "cross_attn_ln.weight", {S}, ones);
            w.tensor(p + "cross_attn_ln.bias", {S});
            w.tensor(p + "cross_attn.query.weight", {S, S});
            w.tensor(p + "cross_attn.query.bias", {S});
            w.tensor(p + "cross_attn.key.weight", {S, S});
            w.tensor(p + "cross_attn.value.weight", {S, S});
            w.tensor(p + "cross_attn.value.bias", {S});
            w.tensor(p + "cross_attn.out.weight", {S, S});
            w.tensor(p + "cross_attn.out.bias", {S});
        }
    };

    w.tensor("encoder.positional_embedding", {S, n_audio_ctx});
    w.tensor("encoder.conv1.weight", {3, n_mels, S});
    w.tensor("encoder.conv1.bias", {1, S});
    w.tensor("encoder.conv2.weight", {3, S, S});
    w.tensor("encoder.conv2.bias", {1, S});
    w.tensor("encoder.ln_post.weight", {S}, ones);
    w.tensor("encoder.ln_post.bias", {S});
    for (int l = 0; l < L; ++l)
        block("encoder.blocks." + std::to_string(l) + ".", false);

    w.tensor("decoder.positional_embedding", {S, n_text_ctx});
    std::vector<float> emb(size_t(S) * size_t(n_vocab), 0.0f);
    emb[size_t(dominant) * size_t(S)] = 40.0f;
    w.tensor("decoder.token_embedding.weight", {S, n_vocab}, emb);
    w.tensor("decoder.ln.weight", {S});
    std::vector<float> e0(size_t(S), 0.0f);
    e0[0] = 1.0f;
    w.tensor("decoder.ln.bias", {S}, e0);
    for (int l = 0; l < L; ++l)
        block("decoder.blocks." + std::to_string(l) + ".", true);

    if (fclose(f) != 0) {
        perror(argv[1]);
        return 1;
    }
    return 0;
}
