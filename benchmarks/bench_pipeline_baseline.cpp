// Bare baseline for bench_pipeline.py: the library calls the pipeline makes per frame, in one loop on
// one thread: libav demux, cv::imdecode, eye split, cv::remap of both eyes with the kit's canvas
// tables, then either copies of the valid canvas regions ("rectify") or grey conversion and
// StereoSGBM ("sgbm"). Mode "matcher" times StereoSGBM alone: every frame is decoded, rectified and
// converted to grey first, untimed. Prints "<frames> <seconds>".
//
//   bench_pipeline_baseline RECORDING MODE TABLES_DIR CANVAS_W CANVAS_H PAD_X PAD_Y VALID_W VALID_H
//                           [MIN_DISP NUM_DISP BLOCK P1 P2 DISP12 PREFILTER UNIQUENESS SPECKLE_WS SPECKLE_RANGE SGBM_MODE]
extern "C" {
#include <libavformat/avformat.h>
}

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

namespace {

cv::Mat load(const std::string& path, int rows, int cols, int type) {
    cv::Mat m(rows, cols, type);
    std::ifstream in(path, std::ios::binary);
    in.read(reinterpret_cast<char*>(m.data), static_cast<std::streamsize>(m.total() * m.elemSize()));
    if (!in) {
        std::fprintf(stderr, "cannot read %s\n", path.c_str());
        std::exit(1);
    }
    return m;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 10 && argc != 21) {
        std::fprintf(stderr, "usage: see the header of this file\n");
        return 2;
    }
    cv::setNumThreads(1);
    const std::string path = argv[1], mode = argv[2], dir = argv[3];
    const int cw = std::atoi(argv[4]), ch = std::atoi(argv[5]);
    const cv::Rect valid(std::atoi(argv[6]), std::atoi(argv[7]), std::atoi(argv[8]), std::atoi(argv[9]));
    const cv::Mat m1l = load(dir + "/m1l", ch, cw, CV_16SC2), m2l = load(dir + "/m2l", ch, cw, CV_16UC1);
    const cv::Mat m1r = load(dir + "/m1r", ch, cw, CV_16SC2), m2r = load(dir + "/m2r", ch, cw, CV_16UC1);
    cv::Ptr<cv::StereoSGBM> sgbm;
    if (mode == "sgbm" || mode == "matcher") {
        int p[11];
        for (int i = 0; i < 11; ++i) p[i] = std::atoi(argv[10 + i]);
        sgbm = cv::StereoSGBM::create(p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8], p[9], p[10]);
    }

    auto start = std::chrono::steady_clock::now();
    std::vector<std::pair<cv::Mat, cv::Mat>> grays;  // "matcher": the pre-rectified grey pairs
    AVFormatContext* ctx = nullptr;
    if (avformat_open_input(&ctx, path.c_str(), nullptr, nullptr) < 0) return 1;
    if (avformat_find_stream_info(ctx, nullptr) < 0) return 1;
    int video = -1;
    for (unsigned i = 0; i < ctx->nb_streams; ++i) {
        if (video < 0 && ctx->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) video = static_cast<int>(i);
        else ctx->streams[i]->discard = AVDISCARD_ALL;
    }
    AVPacket* pkt = av_packet_alloc();
    cv::Mat canvas_l, canvas_r, gray_l, gray_r, disparity;
    long frames = 0;
    while (av_read_frame(ctx, pkt) >= 0) {
        if (pkt->stream_index == video && pkt->size > 0) {
            const cv::Mat encoded(1, pkt->size, CV_8UC1, pkt->data);
            const cv::Mat bgr = cv::imdecode(encoded, cv::IMREAD_COLOR);
            if (!bgr.empty()) {
                const int half = bgr.cols / 2;
                cv::remap(bgr.colRange(0, half), canvas_l, m1l, m2l, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                cv::remap(bgr.colRange(half, bgr.cols), canvas_r, m1r, m2r, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
                if (mode == "matcher") {
                    cv::Mat gl, gr;
                    cv::cvtColor(canvas_l, gl, cv::COLOR_BGR2GRAY);
                    cv::cvtColor(canvas_r, gr, cv::COLOR_BGR2GRAY);
                    grays.emplace_back(gl, gr);
                } else if (sgbm) {
                    cv::cvtColor(canvas_l, gray_l, cv::COLOR_BGR2GRAY);
                    cv::cvtColor(canvas_r, gray_r, cv::COLOR_BGR2GRAY);
                    sgbm->compute(gray_l, gray_r, disparity);
                } else {
                    const cv::Mat crop_l = canvas_l(valid).clone();
                    const cv::Mat crop_r = canvas_r(valid).clone();
                }
                ++frames;
            }
        }
        av_packet_unref(pkt);
    }
    av_packet_free(&pkt);
    avformat_close_input(&ctx);
    if (mode == "matcher") {
        start = std::chrono::steady_clock::now();
        for (const auto& [gl, gr] : grays) sgbm->compute(gl, gr, disparity);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%ld %.6f\n", frames, seconds);
    return 0;
}
