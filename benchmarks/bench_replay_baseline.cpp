// Bare baseline for bench_replay.py: demux every video packet of a recording with libav and decode
// each with cv::imdecode. Prints "<frames> <seconds>".
extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>

#include <opencv2/imgcodecs.hpp>

// Opens the recording, picks its first video stream and counts the packets whose payload decodes
// to a non-empty image, with one timer spanning open, demux, decode and close. Payloads that fail
// to decode cost time but are not counted.
int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s RECORDING\n", argv[0]);
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, argv[1], nullptr, nullptr) < 0) return 1;
    int video = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (video < 0 && ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
        else ctx->streams[i]->discard = AVDISCARD_ALL;
    }
    AVPacket* pkt = av_packet_alloc();
    long frames = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == video && pkt->size > 0) {
            // The Mat wraps the packet's own buffer as a single row of bytes without copying it,
            // so it must not be used after av_packet_unref below; the decoded image has its own
            // memory.
            const cv::Mat encoded(1, pkt->size, CV_8UC1, pkt->data);
            const cv::Mat bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
            if (!bgr.empty()) ++frames;
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.6f\n", frames, seconds);
    return 0;
}
