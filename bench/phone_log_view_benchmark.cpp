// The window's side of a phone that logs 10 000 lines a second: the time the Phone log tab takes
// on the window's thread to show one second of such a flood (100 batches of 100 lines, as the
// server hands them over), beside a plain QPlainTextEdit that appends the same lines one by
// one with appendPlainText, side by side in one run, in rounds. The view is shown offscreen at
// the window's size, so its layout is real. Usage: vyr_phone_log_view_benchmark [ROUNDS]
// (run with QT_QPA_PLATFORM=offscreen).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <QApplication>
#include <QPlainTextEdit>

#include "main_phone_log_view.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

std::vector<vyr::PhoneLogLine> batch(int first)
{
    std::vector<vyr::PhoneLogLine> lines;
    for (int i = 0; i < 100; ++i) {
        const char level = "IIIIDWIE"[(first + i) % 8];
        lines.push_back({ "S", level, "Flood",
            "line " + std::to_string(first + i)
                + " of a phone that logs a lot, with some words to make it as long as a real one",
            4000, "Pixel 7", false });
    }
    return lines;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    vyr::PhoneLogView view(QColor(255, 112, 112), QColor(255, 196, 64));
    QPlainTextEdit plain;
    plain.setMaximumBlockCount(50000);
    for (QWidget *widget : { static_cast<QWidget *>(&view), static_cast<QWidget *>(&plain) }) {
        widget->resize(984, 440);
        widget->show();
    }
    std::vector<double> tab;
    std::vector<double> baseline;
    int next = 0;
    // Each round is one second of flood for each; the first rounds fill both to their 50 000.
    for (int round = 0; round < rounds + 5; ++round) {
        std::vector<std::vector<vyr::PhoneLogLine>> second;
        for (int i = 0; i < 100; ++i, next += 100)
            second.push_back(batch(next));
        auto start = Clock::now();
        for (const auto &lines : second) {
            view.append(lines);
            app.processEvents();
        }
        const double tabMs
            = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        start = Clock::now();
        for (const auto &lines : second) {
            for (const vyr::PhoneLogLine &line : lines)
                plain.appendPlainText(QString::fromStdString(
                    std::string(1, line.level) + "/" + line.tag + ": " + line.text));
            app.processEvents();
        }
        const double plainMs
            = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        if (round >= 5) {
            tab.push_back(tabMs);
            baseline.push_back(plainMs);
        }
    }
    std::printf(
        "one second of a 10 000 lines/s flood, median of %d rounds (views full):\n", rounds);
    std::printf("  Phone log tab: %.1f ms of the window's thread\n", median(tab));
    std::printf("  plain QPlainTextEdit, appendPlainText per line: %.1f ms\n", median(baseline));
    std::printf("  ratio tab / plain: %.2f; lines kept %zu, gone %zu\n",
        median(tab) / median(baseline), view.keptLines(), view.droppedLines());
    return 0;
}
