#include <filesystem>

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include "config.h"
#include "main_controller.h"
#include "platform.h"
#include "test_fake_adb.h"
#include "test_http.h"
#include "test_support.h"

namespace fs = std::filesystem;
using namespace Qt::Literals::StringLiterals;
using vyr::DevToolHomePageState;

// The server actions through the controller, with the device reversal off: the whole loop of
// build, serve, edit and fetch; a failed start; Clear Output stopping the server first. And
// with it on, a start without a phone.
class TestMainControllerServer : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir _home;
    QTemporaryDir _temp;
    std::string _input;
    std::string _devOutput;
    vyr::test::FakeView _view;
    std::unique_ptr<DevToolHomePageState> _state;
    // The port of the running server, read from its start line.
    int _port = 0;

    void writeResource(const std::string &updated)
    {
        vyr::test::writeTextFile(_input + "/alpha/resources/first.json",
            R"({"resource_id":"first","stats":{"id":1,"name":{"value":"First"},)"
            R"("source":{"value":"core"},"updated_at":{"value":")"
                + updated + R"("}}})");
    }

    bool waitForLine(const QString &line)
    {
        return QTest::qWaitFor([&] { return _state->logs().contains(line); }, 15000);
    }

    std::pair<int, std::string> httpGet(const std::string &target) const
    {
        const vyr::test::HttpReply reply = vyr::test::httpGet(_port, target);
        return { reply.status, reply.body };
    }

    void startState(int port = 0, bool deviceReversal = false)
    {
        vyr::ControllerOptions options;
        options.deviceReversal = deviceReversal;
        options.serverPort = port;
        _state = std::make_unique<DevToolHomePageState>(_view, options);
        QSignalSpy loaded(_state.get(), &DevToolHomePageState::loaded);
        QSignalSpy built(_state.get(), &DevToolHomePageState::buildFinished);
        _state->start();
        QVERIFY(loaded.wait());
        // The restored folder is built once its watch is ready.
        QVERIFY(built.count() > 0 || built.wait(15000));
        QCOMPARE(_state->logs().last(), u"✅ Build complete."_s);
    }

    void toggleAndWait(bool running)
    {
        const int before = int(_state->logs().size());
        _state->toggleServer();
        QVERIFY(QTest::qWaitFor(
            [&] { return _state->logs().size() > before && _state->isServerRunning() == running; },
            15000));
    }

private slots:
    void initTestCase()
    {
        qputenv("XDG_DATA_HOME", _home.path().toUtf8());
        _devOutput = vyr::getDevOutputDirectory();
        _input = _temp.path().toStdString() + "/content";
        vyr::test::writeTextFile(_input + "/alpha/system.vyr.json",
            R"({"id":"alpha","name":"Alpha","abbreviation":"A","version":"1","min_app_version":"1"})");
        writeResource("2024-01-01");
        vyr::DevConfig config;
        config.inputFolder = _input;
        config.save();
    }

    void cleanup()
    {
        if (_state && _state->isServerRunning())
            toggleAndWait(false);
        _state.reset();
    }

    void buildServeEditFetchStop()
    {
        startState();
        toggleAndWait(true);
        _port = vyr::test::startedPort(_state->logs().last());
        QVERIFY2(_port != 0, qPrintable(_state->logs().last()));

        auto [status, body] = httpGet("/systems.vyr");
        QCOMPARE(status, 200);
        QCOMPARE(body, vyr::readFile(_devOutput + "/systems.vyr"));
        const std::string catalogue = httpGet("/alpha/resources.json").second;
        QVERIFY(catalogue.find("2024-01-01") != std::string::npos);
        // That fetch of the catalogue was the fetch of the build: one line, and the state.
        QTRY_VERIFY(_state->fetchState().latestBuild > 0
            && _state->fetchState().fetchedBuild == _state->fetchState().latestBuild);
        QVERIFY(_state->logs().filter(u"📲 The new build was fetched "_s).size() == 1);

        // An edit reaches the served files through the watch and a build.
        writeResource("2025-06-30");
        QVERIFY(QTest::qWaitFor(
            [this] {
                return httpGet("/alpha/resources.json").second.find("2025-06-30")
                    != std::string::npos;
            },
            15000));
        // The catalogue is served while that build still writes the rest; let it finish so that
        // the stop's line is the last one.
        QTRY_COMPARE_WITH_TIMEOUT(_state->logs().last(), u"✅ Build complete."_s, 15000);
        // Nothing fetched the catalogue of the new build.
        QTRY_VERIFY(_state->fetchState().latestBuild > _state->fetchState().fetchedBuild);

        toggleAndWait(false);
        QCOMPARE(_state->logs().last(), u"🛑 Server stopped."_s);
        QCOMPARE(httpGet("/systems.vyr").first, 0);
    }

    void failedStartLeavesOneLine()
    {
        vyr::test::PortBlocker blocker;
        QVERIFY(blocker.isBound());
        startState(blocker.port());
        QSignalSpy failed(_state.get(), &DevToolHomePageState::serverStartFailed);
        const int before = int(_state->logs().size());
        _state->toggleServer();
        QVERIFY(failed.wait(15000));
        QCOMPARE(_state->logs().size(), before + 1);
        const QString port = QString::number(blocker.port());
        QCOMPARE(_state->logs().last(),
            u"❌ Failed to start server: cannot bind 127.0.0.1:"_s + port
                + u": Address already in use (is another server on port "_s + port
                + u"? stop it, then start the server again)"_s);
        // The window has no --port option: its advice must not name one.
        QVERIFY(!_state->logs().last().contains(u"--port"_s));
        QCOMPARE(_state->logs().last().mid(26), failed.first().first().toString());
        QVERIFY(!_state->isServerRunning());
    }

    // "Start Server" without a phone: the server runs, and one line says what happens next.
    void startsWithoutAPhone()
    {
        vyr::test::FakeAdb adb;
        startState(0, /*deviceReversal=*/true);
        const int before = int(_state->logs().size());
        toggleAndWait(true);
        QTRY_COMPARE(_state->logs().size(), before + 2);
        _port = vyr::test::startedPort(_state->logs().last());
        QVERIFY2(_port != 0, qPrintable(_state->logs().last()));
        const QString address = u"http://localhost:"_s + QString::number(_port);
        QCOMPARE(_state->logs().mid(before),
            (QStringList { u"⚠️ No phone attached: serving "_s + address
                    + u" on this machine only; a phone plugged in later gets the port as soon "
                      "as it is ready"_s,
                u"🚀 Server started at "_s + address }));
        QCOMPARE(httpGet("/systems.vyr").first, 200);
        toggleAndWait(false);
        QCOMPARE(adb.pkexecCalls(), 0);
        QCOMPARE(adb.runningProcesses(), std::vector<int> {});
    }

    void clearOutputStopsTheServerBeforeAsking()
    {
        startState();
        toggleAndWait(true);
        const int before = int(_state->logs().size());
        _port = vyr::test::startedPort(_state->logs().last());
        QVERIFY(_port != 0);
        _view.confirmAnswers = { false };
        _state->clearOutput();
        QTRY_COMPARE(_view.confirmations, 1);
        QVERIFY(!_state->isServerRunning());
        QTest::qWait(0);
        QCOMPARE(_state->logs().mid(before),
            QStringList { u"🛑 Stopping server before clearing output..."_s });
        QVERIFY(fs::exists(_devOutput + "/systems.vyr"));
        QCOMPARE(httpGet("/systems.vyr").first, 0);
    }

    // Closing the window disposes the controller: a running server stops, and so does one whose
    // start was still under way.
    void disposeStopsTheServer()
    {
        for (const bool waitForStart : { true, false }) {
            startState();
            if (waitForStart) {
                toggleAndWait(true);
                _port = vyr::test::startedPort(_state->logs().last());
                QVERIFY(_port != 0);
                QCOMPARE(httpGet("/systems.vyr").first, 200);
            } else {
                _state->toggleServer();
                QCOMPARE(_state->serverTransition(), vyr::ServerTransition::starting);
            }
            vyr::test::CapturedOutput console;
            _state->dispose();
            QVERIFY2(console.standardOutput().find("🛑 Server stopped.") != std::string::npos,
                console.standardOutput().c_str());
            if (waitForStart)
                QCOMPARE(httpGet("/systems.vyr").first, 0);
            _state.reset();
        }
    }
};

QTEST_GUILESS_MAIN(TestMainControllerServer)
#include "test_main_controller_server.moc"
