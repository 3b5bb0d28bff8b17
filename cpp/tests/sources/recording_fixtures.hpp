/*
 * Turns lists of timed JSON texts into small video files by shelling out to ffmpeg.
 * FfmpegRecording::write is the centre: each non-empty cue list goes through srt and write_text
 * into a side file next to the output, then one command line joins those files with a generated
 * test picture, an optional attachment and the tags. scratch_dir supplies folders to write into
 * and remembers them for deletion at exit.
 */
#pragma once
// Recordings made at test time with the ffmpeg tool (no code shared with the reader).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>
#include <fstream>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

namespace zavo::testing {

// Folders made by scratch_dir, removed when the test program ends.
struct ScratchDirs {
    std::vector<std::filesystem::path> made;
    ~ScratchDirs() {
        // The error_code overload keeps a failed removal from throwing out of a destructor, which
        // would end the program.
        std::error_code ignored;
        for (const auto& dir : made) std::filesystem::remove_all(dir, ignored);
    }
};

inline std::filesystem::path scratch_dir(const std::string& name) {
    // A static local of an inline function is one object across all translation units, so a single
    // destructor at exit clears the folders of every test file.
    static ScratchDirs dirs;
    // The process id keeps test programs running side by side apart. The same name within one
    // process gives the same folder again, with its earlier content.
    auto dir = std::filesystem::temp_directory_path() /
               ("zavo_replay_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::create_directories(dir);
    dirs.made.push_back(dir);
    return dir;
}

inline void write_text(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
}

// One SubRip cue per (ms, text) pair.
inline std::string srt(const std::vector<std::pair<int, std::string>>& cues) {
    // 3723004 ms becomes 01:02:03,004.
    auto stamp = [](int ms) {
        char buf[32];
        std::snprintf(buf, sizeof(buf), "%02d:%02d:%02d,%03d", ms / 3600000, (ms / 60000) % 60, (ms / 1000) % 60, ms % 1000);
        return std::string(buf);
    };
    std::string out;
    int n = 1;
    for (const auto& [ms, text] : cues) {
        // The blank line ends a cue, so a text must not contain one itself. {100, "x"} as first
        // pair gives cue 1, from 00:00:00,100 to 00:00:00,101.
        out += std::to_string(n++) + "\n" + stamp(ms) + " --> " + stamp(ms + 1) + "\n" + text + "\n\n";
    }
    return out;
}

struct FfmpegRecording {
    int frames = 10;
    int fps = 30;
    std::string size = "64x32";
    std::vector<std::pair<int, std::string>> calibration;   // (ms, json)
    std::vector<std::pair<int, std::string>> camera_state;  // (ms, json)
    std::string camera_info;                                 // attachment text, empty: none
    std::vector<std::pair<std::string, std::string>> tags;

    std::filesystem::path write(const std::filesystem::path& dir, const std::string& name) const {
        const auto out = dir / name;
        std::string cmd = "ffmpeg -loglevel error -y -f lavfi -i testsrc=size=" + size + ":rate=" + std::to_string(fps);
        std::vector<std::string> maps{"-map 0:v"};
        std::string sub_meta;
        // Input 0 is the generated picture, so side files count from 1, while subtitle streams of
        // the output count from 0. If calibration is empty, camera_state takes input 1 and
        // subtitle stream 0.
        int input = 1, sub = 0;
        auto add_track = [&](const std::vector<std::pair<int, std::string>>& cues, const char* title) {
            if (cues.empty()) return;
            const auto file = dir / (name + "." + title + ".srt");
            write_text(file, srt(cues));
            cmd += " -i '" + file.string() + "'";
            maps.push_back("-map " + std::to_string(input++));
            sub_meta += " -metadata:s:s:" + std::to_string(sub++) + " title=" + title;
        };
        add_track(calibration, "calibration");
        add_track(camera_state, "camera_state");
        for (const auto& m : maps) cmd += " " + m;
        // The test picture has no end of its own; the frame limit is what makes ffmpeg stop.
        cmd += " -frames:v " + std::to_string(frames) + " -c:v mjpeg -c:s copy" + sub_meta;
        if (!camera_info.empty()) {
            const auto file = dir / "camera_info.json";
            write_text(file, camera_info);
            cmd += " -attach '" + file.string() + "' -metadata:s:t mimetype=application/json";
        }
        for (const auto& [k, v] : tags) cmd += " -metadata '" + k + "=" + v + "'";
        cmd += " '" + out.string() + "'";
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. The path is returned even when ffmpeg fails.
        EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
        return out;
    }
};

}  // namespace zavo::testing
