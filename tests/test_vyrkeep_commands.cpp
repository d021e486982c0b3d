/*
 * Starts the command-line program with one argument list per row and checks the exit status and
 * the start of both output streams. The rows show a pattern: 0 for help and version, 2 for a
 * command line that is refused, 1 for one that is understood but names a folder that cannot be
 * used. The first loop gives every subcommand the same rows, and the later ones cover what differs
 * between them. A last test checks the full message for a file passed to serve.
 */
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace Qt::Literals::StringLiterals;

// The grammar that the subcommands share: help and version, "--", "-" as a folder, unknown
// options, --port and surplus folders, each answered before anything is built or served.
class TestVyrkeepCommands : public QObject
{
    Q_OBJECT

private:
    // Serves as data home and working directory of the children. Relative names in the rows, such
    // as "a" or "-x", are looked up here, where no such folder exists.
    QTemporaryDir _home;

private slots:
    // An empty `out` or `err` does not mean "anything": sharedRules then requires that stream to
    // be empty.
    void sharedRules_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("out"); // the start of stdout
        QTest::addColumn<QString>("err"); // the start of stderr

        const QString version = u"vyrkeep " VYR_VERSION "\n"_s;
        for (const QString &command :
            { u"build"_s, u"serve"_s, u"dev"_s, u"check"_s, u"schema"_s }) {
            const QByteArray name = command.toUtf8();
            const QString usage = u"Usage: vyrkeep "_s + command + u' ';
            QTest::addRow("%s -V", name.constData())
                << QStringList { command, u"-V"_s } << 0 << version << QString();
            // The extra "x" shows that --version wins over other arguments, even for schema, which
            // takes no folder.
            QTest::addRow("%s --version", name.constData())
                << QStringList { command, u"x"_s, u"--version"_s } << 0 << version << QString();
            QTest::addRow("%s -h", name.constData())
                << QStringList { command, u"-h"_s } << 0 << usage << QString();
            // Help is answered although an unknown option follows it.
            QTest::addRow("%s --help", name.constData())
                << QStringList { command, u"--help"_s, u"--fast"_s } << 0 << usage << QString();
            // The usage text comes after the message and a blank line, and on stderr, whereas
            // --help prints it on stdout.
            QTest::addRow("%s --fast", name.constData()) << QStringList { command,
                u"--fast"_s } << 2 << QString() << u"vyrkeep: unknown option: --fast\n\n"_s + usage;
            QTest::addRow("%s -x", name.constData()) << QStringList { command,
                u"-x"_s } << 2 << QString() << u"vyrkeep: unknown option: -x\n"_s;
            // The argument is named whole, not taken apart into single-letter options.
            QTest::addRow("%s -fast", name.constData()) << QStringList { command,
                u"-fast"_s } << 2 << QString() << u"vyrkeep: unknown option: -fast\n"_s;
        }
        // After "--" both names count as folders. build takes two, so it gets as far as building
        // and fails with 1; serve takes one, so the same arguments are a usage error with 2.
        QTest::newRow("build -- ends options") << QStringList { u"build"_s, u"--"_s, u"-a"_s,
            u"-b"_s } << 1 << QString() << u"vyrkeep: build failed: "_s;
        QTest::newRow("serve -- ends options") << QStringList { u"serve"_s, u"--"_s, u"-a"_s,
            u"-b"_s } << 2 << QString() << u"vyrkeep: more than one folder given\n"_s;
        QTest::newRow("dev -- ends options") << QStringList { u"dev"_s, u"--"_s, u"-x"_s } << 1
                                             << QString() << u"vyrkeep: not a folder: -x\n"_s;
        QTest::newRow("dev - is a folder") << QStringList { u"dev"_s, u"-"_s } << 1 << QString()
                                           << u"vyrkeep: not a folder: -\n"_s;
        // "-" must count as a folder here, or "b" would be the only one and the message would not
        // appear.
        QTest::newRow("serve - is a folder") << QStringList { u"serve"_s, u"-"_s, u"--no-device"_s,
            u"b"_s } << 2 << QString() << u"vyrkeep: more than one folder given\n"_s;
        QTest::newRow("dev two folders") << QStringList { u"dev"_s, u"a"_s,
            u"b"_s } << 2 << QString() << u"vyrkeep: more than one input folder given\n"_s;
        // The complaint is about the third folder, not about --release standing after the folders.
        QTest::newRow("build option after the folders") << QStringList { u"build"_s, u"a"_s, u"b"_s,
            u"c"_s, u"--release"_s } << 2 << QString() << u"vyrkeep: too many arguments\n"_s;

        for (const QString &command : { u"serve"_s, u"dev"_s }) {
            const QByteArray name = command.toUtf8();
            // One above the highest port, a negative number that could be mistaken for an option,
            // digits followed by a letter, and an empty value. All of them must be refused as
            // values of --port.
            for (const QString &value : { u"65536"_s, u"-1"_s, u"80x"_s, u""_s }) {
                QTest::addRow("%s --port '%s'", name.constData(), qPrintable(value))
                    << QStringList { command, u"--port"_s, value } << 2 << QString()
                    << u"vyrkeep: --port takes a port number (0 to 65535)\n"_s;
            }
            QTest::addRow("%s --port=x", name.constData())
                << QStringList { command, u"--port=x"_s } << 2 << QString()
                << u"vyrkeep: --port takes a port number (0 to 65535)\n"_s;
            // With nothing after it the option gets a different message from the one for a bad
            // value.
            QTest::addRow("%s --port without a value", name.constData()) << QStringList { command,
                u"--port"_s } << 2 << QString() << u"vyrkeep: missing value after '--port'\n"_s;
        }
        QTest::newRow("check without INPUT")
            << QStringList { u"check"_s } << 2 << QString() << u"vyrkeep: missing INPUT\n"_s;
        QTest::newRow("check two folders") << QStringList { u"check"_s, u"a"_s, u"b"_s } << 2
                                           << QString() << u"vyrkeep: too many arguments\n"_s;
        QTest::newRow("check --format xml") << QStringList { u"check"_s, u"a"_s, u"--format"_s,
            u"xml"_s } << 2 << QString() << u"vyrkeep: --format must be text or json, not xml\n"_s;
        QTest::newRow("check --output without a value") << QStringList { u"check"_s, u"a"_s,
            u"--output"_s } << 2 << QString() << u"vyrkeep: missing value after '--output'\n"_s;
        QTest::newRow("schema takes no folder") << QStringList { u"schema"_s, u"a"_s } << 2
                                                << QString() << u"vyrkeep: too many arguments\n"_s;
        // An option of other subcommands is as unknown to build as an invented one.
        QTest::newRow("build has no --port")
            << QStringList { u"build"_s, u"a"_s, u"b"_s, u"--port"_s, u"1"_s } << 2 << QString()
            << u"vyrkeep: unknown option: --port\n"_s;
    }

    // Runs once for each row, with a new process each time.
    void sharedRules()
    {
        QFETCH(QStringList, arguments);
        QFETCH(int, status);
        QFETCH(QString, out);
        QFETCH(QString, err);
        QProcess process;
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(u"XDG_DATA_HOME"_s, _home.path());
        process.setProcessEnvironment(environment);
        // A build of a folder that does not exist writes nothing, but should it, not here.
        process.setWorkingDirectory(_home.path());
        process.start(QStringLiteral(VYR_CLI_PATH), arguments);
        // Also catches a serve or dev that starts running instead of refusing its arguments: it
        // would not end within the 30 seconds.
        QVERIFY(process.waitForFinished(30000));
        const QString standardOut = QString::fromUtf8(process.readAllStandardOutput());
        const QString standardErr = QString::fromUtf8(process.readAllStandardError());
        // Every string starts with an empty one, so the second half is needed to make an empty
        // expectation mean "printed nothing".
        QVERIFY2(standardOut.startsWith(out) && (!out.isEmpty() || standardOut.isEmpty()),
            qPrintable(standardOut));
        QVERIFY2(standardErr.startsWith(err) && (!err.isEmpty() || standardErr.isEmpty()),
            qPrintable(standardErr));
        // Compared last, so that a wrong message is shown before a wrong status.
        QCOMPARE(process.exitCode(), status);
    }

    // A file given to serve is named for what it is, not as a folder that does not exist.
    void serveNamesAFileThatIsNoFolder()
    {
        QFile file(_home.filePath(u"afile.txt"_s));
        // Opening for writing is enough to create the file; it stays empty.
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QProcess process;
        // Lets the file be given by its bare name, which the message must repeat as typed.
        process.setWorkingDirectory(_home.path());
        process.start(QStringLiteral(VYR_CLI_PATH),
            { u"serve"_s, u"afile.txt"_s, u"--no-device"_s, u"--port"_s, u"0"_s });
        QVERIFY(process.waitForFinished(30000));
        // The whole of stderr is compared, not just its start as in sharedRules.
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()),
            u"vyrkeep serve: afile.txt is not a folder: serve a folder, such as the output folder "
            "of vyrkeep build\n"_s);
        // The arguments themselves are well formed, hence 1 and not the 2 of a usage error.
        QCOMPARE(process.exitCode(), 1);
    }
};

QTEST_GUILESS_MAIN(TestVyrkeepCommands)
#include "test_vyrkeep_commands.moc"
