// Bare baseline for bench_camera_source.py: read packets of a libav input with av_read_frame and copy
// each payload once (as a capture pump must). Prints "<frames> <wall seconds> <cpu seconds>".
extern "C" {
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s FORMAT URL FRAMES\n", argv[0]);
        return 2;
    }
    avdevice_register_all();
    const long wanted = std::atol(argv[3]);
    const auto start = std::chrono::steady_clock::now();
    const std::clock_t cpu_start = std::clock();
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, argv[2], av_find_input_format(argv[1]), nullptr) < 0) return 1;
    AVPacket* pkt = av_packet_alloc();
    long frames = 0;
    std::vector<unsigned char> copy;
    while (frames < wanted && av_read_frame(ctx, pkt) >= 0) {
        if (pkt->size > 0 && pkt->pts != AV_NOPTS_VALUE) {
            copy.assign(pkt->data, pkt->data + pkt->size);
            ++frames;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const double cpu = static_cast<double>(std::clock() - cpu_start) / CLOCKS_PER_SEC;
    std::printf("%ld %.6f %.6f\n", frames, wall, cpu);
    return 0;
}
