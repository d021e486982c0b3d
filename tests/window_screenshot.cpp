// Takes the README's picture of the real window: shows the home page on the running display,
// waits for the build at start, presses "Build Now" and "Start Server" by their object names,
// has the tests' fake phone (attached to an adb server of its own) fetch and log, waits for the
// device line to name its app, shows the Phone log tab and saves the window's rendering.
// scripts/screenshot.sh runs it on a headless X server.
#include <cstdio>

#include <QApplication>
#include <QDeadlineTimer>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTest>

#include "main_window.h"
#include "test_fake_phone.h"

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT.png\n", argv[0]);
        return 2;
    }
    const QString output = QString::fromLocal8Bit(argv[1]);
    vyr::DevToolApp::configure(app);

    vyr::test::AdbServer adb;
    vyr::test::FakePhone phone(adb);
    vyr::DevToolHomePage homePage;
    vyr::WindowManager windowManager(homePage);
    windowManager.waitUntilReadyToShow(
        [&windowManager] { windowManager.setTitle(vyr::mainWindowTitle); });
    homePage.show();

    auto *buildNow = homePage.findChild<QPushButton *>(QStringLiteral("buildNowButton"));
    auto &state = homePage.state();
    const auto waitFor = [&](const auto &condition, const char *what) {
        const QDeadlineTimer deadline(30000);
        while (!condition()) {
            if (deadline.hasExpired()) {
                std::fprintf(stderr, "timed out waiting for %s\n", what);
                return false;
            }
            QTest::qWait(20);
        }
        return true;
    };
    const auto logEndsWith = [&state](const QString &line) {
        return !state.logs().isEmpty() && state.logs().constLast() == line;
    };

    if (!waitFor([&] { return !state.isLoading() && buildNow && buildNow->isVisible(); },
            "the working view"))
        return 1;
    if (!waitFor([&] { return state.lastBuild().has_value(); }, "the build at start"))
        return 1;
    QTest::mouseClick(buildNow, Qt::LeftButton);
    if (!waitFor([&] { return logEndsWith(QStringLiteral("✅ Build complete.")); },
            "the build after Build Now"))
        return 1;
    auto *toggle = homePage.findChild<QPushButton *>(QStringLiteral("serverToggleButton"));
    auto *devices = homePage.findChild<QLabel *>(QStringLiteral("deviceListLabel"));
    QTest::mouseClick(toggle, Qt::LeftButton);
    if (!waitFor(
            [&] {
                return state.isServerRunning() && devices->isVisible()
                    && devices->text().startsWith(QStringLiteral("📱 "));
            },
            "the server and its device line"))
        return 1;
    if (phone.fetch("/systems.json") != "fetched 200"
        || !waitFor([&] { return devices->text().contains(QStringLiteral("com.example.app")); },
            "the device line to name the app")
        || phone.waitForEvent("logcat ").empty())
        return 1;
    phone.log("I", "Catalogue", "loaded 3 systems from http://localhost:9090/systems.vyr");
    phone.log("D", "Http", "GET /star_drift/resources.vyr.gzip 200");
    phone.log("W", "Catalogue", "star_drift/resources/gear_e_v_a_suit.vyr: unknown stat \"reach\"");
    phone.log("E", "Catalogue", "tidebound/system.vyr: no resources");
    phone.log("I", "Catalogue", "showing 3 systems");
    auto *tabs = homePage.findChild<QTabWidget *>(QStringLiteral("logTabs"));
    auto *phoneLog = homePage.findChild<QWidget *>(QStringLiteral("phoneLog"));
    if (!waitFor([&] { return phoneLog->findChild<QPlainTextEdit *>()->blockCount() >= 4; },
            "the phone's lines"))
        return 1;
    tabs->setCurrentWidget(phoneLog);
    // Let the log view scroll to its end and the screen settle before the picture.
    QTest::qWait(200);
    const bool saved = homePage.grab().save(output);
    // The server stops with the window, and the phone's reversal goes with it.
    homePage.close();
    if (!saved) {
        std::fprintf(stderr, "cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
