/*
 * Tests the JSON reader and the indented, compact and streaming writers by playing them against
 * each other. Each test pairs a _data() table with a function that QtTest runs once per row,
 * passing the columns by name through QFETCH. A row's text goes one way through parseJson into a
 * tree and back out through a writer, and another way through reindentJson, which goes straight
 * from text to text; results, errors and notes must agree on both ways. No state is shared between
 * rows, so a new case is usually just a new row.
 */
#include <QtTest>

#include "platform.h"
#include "platform_file.h"
#include "system_builder_json.h"
#include "test_support.h"

using namespace vyr;
using namespace Qt::StringLiterals;

namespace {

// Walks the value depth first and stops at the first integer stored by its digits. The recursion
// goes as deep as the nesting, so it suits the shallow trees of the layout table, not the deep
// documents of the last test.
bool holdsWideInteger(const Json &value)
{
    // An empty result means the value is not such an integer, so the walk goes on to its members.
    if (!wideIntegerDigits(value).empty())
        return true;
    // Needed to end the recursion: nlohmann lets a range-for run over a number or string as a
    // single element, the value itself, and the function would then call itself on the same value
    // without end.
    if (!value.is_structured())
        return false;
    for (const Json &member : value) {
        if (holdsWideInteger(member))
            return true;
    }
    return false;
}

// The error that reading `input` as /in/doc.json gives, whole (parseJson) or streaming
// (reindentJson): the two readers name mistakes alike.
QString readingError(const QByteArray &input, bool streaming)
{
    // The written text is dropped; what counts is the message of the error thrown inside the
    // lambda.
    return test::errorOf([&] {
        std::string out;
        if (streaming)
            reindentJson(input.toStdString(), "/in/doc.json", out, {});
        else
            parseJson(input.toStdString(), "/in/doc.json");
    });
}

} // namespace

// The reader keeps member order and lone surrogates; the writer's layout is byte-exact.
class TestSystemBuilderJson : public QObject
{
    Q_OBJECT

private slots:
    void rewritesInTheIndentedLayout_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty object") << QByteArray("  {  }\n") << QByteArray("{}");
        QTest::newRow("empty array") << QByteArray("[]") << QByteArray("[]");
        QTest::newRow("scalars at the top") << QByteArray(" 42 ") << QByteArray("42");
        // Each level indents by two spaces, while an empty object or array stays on one line even
        // inside another container. The keys z, a, m are deliberately not in alphabetical order,
        // so a sorting writer would fail.
        QTest::newRow("nested, order kept")
            << QByteArray("{\"z\":1,\"a\":[true,false,null,{},[]],\"m\":{\"k\":-3}}")
            << QByteArray("{\n  \"z\": 1,\n  \"a\": [\n    true,\n    false,\n    null,\n    {},\n"
                          "    []\n  ],\n  \"m\": {\n    \"k\": -3\n  }\n}");
        QTest::newRow("array of arrays") << QByteArray(
            "[[1,[2]]]") << QByteArray("[\n  [\n    1,\n    [\n      2\n    ]\n  ]\n]");
        // Replacing the value in place gives a, b; removing the member and adding it again would
        // give b, a.
        QTest::newRow("duplicate key keeps first place, last value") << QByteArray(
            "{\"a\":1,\"b\":2,\"a\":3}") << QByteArray("{\n  \"a\": 3,\n  \"b\": 2\n}");
        // The last two are 2^64-1 and -2^63, the ends of the unsigned and signed 64-bit ranges. -0
        // is read as an integer and so loses its sign.
        QTest::newRow("integers stay integers")
            << QByteArray("[0,-0,18446744073709551615,-9223372036854775808]")
            << QByteArray("[\n  0,\n  0,\n  18446744073709551615,\n  -9223372036854775808\n]");
        // The first two lie one step outside the 64-bit ranges. An exponent or a fraction makes a
        // number a double whatever its size, so 1e20 and 100000000000000000000.0 both come out as
        // 1e+20 and not as digits.
        QTest::newRow("integers beyond 64 bits keep their digits")
            << QByteArray("[18446744073709551616,-9223372036854775809,"
                          "123456789012345678901234567890,1e20,100000000000000000000.0]")
            << QByteArray("[\n  18446744073709551616,\n  -9223372036854775809,\n  "
                          "123456789012345678901234567890,\n  1e+20,\n  1e+20\n]");
        // The digits have to replace an ordinary integer already stored under n, and to survive
        // inside a nested array with a minus sign.
        QTest::newRow("integer beyond 64 bits, through a repeated key")
            << QByteArray("{\"n\":1,\"m\":[-18446744073709551616],\"n\":"
                          "123456789012345678901234567890}")
            << QByteArray("{\n  \"n\": 123456789012345678901234567890,\n  \"m\": [\n    "
                          "-18446744073709551616\n  ]\n}");
        // The three bytes of the mark are read past and do not reappear in the output.
        QTest::newRow("integer beyond 64 bits, after a byte-order mark")
            << QByteArray("\xEF\xBB\xBF{\"n\": 18446744073709551616}")
            << QByteArray("{\n  \"n\": 18446744073709551616\n}");
        // Both special cases in one document: handling the surrogate must not cost the integer its
        // digits.
        QTest::newRow("integer beyond 64 bits, beside a lone surrogate")
            << QByteArray("[\"\\ud800\", 18446744073709551616]")
            << QByteArray("[\n  \"\\ud800\",\n  18446744073709551616\n]");
        // A 1 and 308 zeros is 10^308, still under the largest double of about 1.8 * 10^308. One
        // more zero is refused, as the error table below shows.
        QTest::newRow("integer of 309 digits") << "[1" + QByteArray(308, '0') + "]"
                                               << "[\n  1" + QByteArray(308, '0') + "\n]";
        // The .0 is kept on whole values, so that a float is read back as a float.
        QTest::newRow("floats") << QByteArray("[1.0,2.5e3,0.1]")
                                << QByteArray("[\n  1.0,\n  2500.0,\n  0.1\n]");
        QTest::newRow("short escapes") << QByteArray("[\"\\\"\\\\\\b\\t\\n\\f\\r\"]")
                                       << QByteArray("[\n  \"\\\"\\\\\\b\\t\\n\\f\\r\"\n]");
        QTest::newRow("other controls as lower-case \\u00xx")
            << QByteArray("[\"\\u0000\\u0001\\u001F\\u000b\\u007f\"]")
            << QByteArray("[\n  \"\\u0000\\u0001\\u001f\\u000b\x7f\"\n]");
        QTest::newRow("solidus and non-ASCII unchanged")
            << QByteArray("{\"p\\/q\":\"a/b \\u00e9 \\u20AC \\ud83d\\ude00 é\"}")
            << QByteArray(
                   "{\n  \"p/q\": \"a/b \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9\"\n}");
        // In the last string the halves stand in the wrong order, low before high, so they form no
        // pair and are written back one by one.
        QTest::newRow("lone surrogates written back")
            << QByteArray("[\"\\uD800\", \"x\\udc00y\", \"\\ud800\\ud800\", \"\\ude00\\ud83d\"]")
            << QByteArray("[\n  \"\\ud800\",\n  \"x\\udc00y\",\n  \"\\ud800\\ud800\",\n  "
                          "\"\\ude00\\ud83d\"\n]");
        // The limit applies to what is written, not to what is read. The streaming writer may
        // therefore not refuse the deep value before it knows whether a later a replaces it.
        QTest::newRow("too deep to write, but replaced by a repeated key")
            << "{\"a\": " + QByteArray(10002, '[') + QByteArray(10002, ']') + ", \"a\": 1}"
            << QByteArray("{\n  \"a\": 1\n}");
        // Neither U+10FFFF followed by the plain text d800 nor an escaped backslash followed by
        // ud800 may be mistaken for a lone surrogate. The literals are split before d800 because a
        // C++ hex escape takes in every hex digit that follows it.
        QTest::newRow("lone surrogate in a key, genuine U+10FFFF beside it")
            << QByteArray("{\"k\\ud800\": \"\\udbff\\udfff\xF4\x8F\xBF\xBF"
                          "d800\", \"\\\\ud800\": 1}")
            << QByteArray("{\n  \"k\\ud800\": \"\xF4\x8F\xBF\xBF\xF4\x8F\xBF\xBF"
                          "d800\",\n"
                          "  \"\\\\ud800\": 1\n}");
    }

    void rewritesInTheIndentedLayout()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, expected);
        const std::string written
            = writeIndentedJson(parseJson(input.toStdString(), "/in/doc.json"));
        QCOMPARE(QByteArray::fromStdString(written), expected);
        // The streaming writer, which the build uses, gives the same bytes.
        std::string streamed = "kept:";
        // The text already in the string must still be there: the streaming writer appends and
        // does not clear.
        reindentJson(input.toStdString(), "/in/doc.json", streamed, {});
        QCOMPARE(QByteArray::fromStdString(streamed), "kept:" + expected);
        // The layout is a fixed point: reading and writing it again changes nothing.
        QCOMPARE(writeIndentedJson(parseJson(written, "/in/doc.json")), written);
        // The compact form (a resource name's text) is nlohmann's dump() wherever dump() can
        // write the value, which excludes lone surrogates and integers beyond 64 bits (dump()
        // has no form for their digits); it reads back as the same value.
        const Json value = parseJson(input.toStdString(), "/in/doc.json");
        QCOMPARE(
            writeIndentedJson(parseJson(writeCompactJson(value), "/in/compact.json")), written);
        // Ends this row alone; the checks above have already run for it.
        if (holdsWideInteger(value))
            return;
        try {
            const std::string dumped = value.dump();
            QCOMPARE(QByteArray::fromStdString(writeCompactJson(value)),
                QByteArray::fromStdString(dumped));
        } catch (const nlohmann::json::type_error &) {
            QVERIFY(input.contains("\\ud8") || input.contains("\\uD8"));
        }
    }

    void errorsNameFileLineAndColumn_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expectedStart");
        QTest::addColumn<QString>("expectedDetail");
        // Column 7 of the third line is the 2, found where a colon was due: two spaces, three
        // characters of key and one space come before it.
        QTest::newRow("syntax") << QByteArray("{\n  \"a\": 1,\n  \"b\" 2\n}")
                                << QStringLiteral("cannot parse /in/doc.json:3:7: ")
                                << QStringLiteral("syntax error");
        // The error stands one column past the last of the three characters, and the message also
        // names the bracket left open.
        QTest::newRow("end of input")
            << QByteArray("[1,") << QStringLiteral("cannot parse /in/doc.json:1:4: ")
            << QStringLiteral("unclosed '[' at the end of the file: it was opened at 1:1");
        // The expected start ends after the line number, so the column is left open.
        QTest::newRow("invalid UTF-8")
            << QByteArray("{\"a\": \"x\xFFy\"}") << QStringLiteral("cannot parse /in/doc.json:1:")
            << QStringLiteral("UTF-8");
        QTest::newRow("position after a lone surrogate")
            << QByteArray("[\"\\ud800\", \"\\ud801\",\n tru]")
            << QStringLiteral("cannot parse /in/doc.json:2:5: ")
            << QStringLiteral("invalid literal");
        // Overflow errors carry no line and column: the file name is followed directly by a colon
        // and a space.
        QTest::newRow("number out of range")
            << QByteArray("[1e400]") << QStringLiteral("cannot parse /in/doc.json: ")
            << QStringLiteral("number overflow");
        // 10^309 does not fit a double. Keeping an integer's digits does not lift this bound.
        QTest::newRow("integer beyond a double's range")
            << "[1" + QByteArray(309, '0') + "]" << QStringLiteral("cannot parse /in/doc.json: ")
            << QStringLiteral("number overflow");
        QTest::newRow("empty file")
            << QByteArray("") << QStringLiteral("cannot parse /in/doc.json:1:1: ")
            << QStringLiteral("unexpected end of input");
    }

    void errorsNameFileLineAndColumn()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expectedStart);
        QFETCH(QString, expectedDetail);
        for (bool streaming : { false, true }) {
            const QString message = readingError(input, streaming);
            QVERIFY2(message.startsWith(expectedStart), qPrintable(message));
            QVERIFY2(message.contains(expectedDetail), qPrintable(message));
        }
    }

    // The mistakes of hand-edited JSON in words, at the mistake itself; other errors keep the
    // reader's text. The same table checks `vyrkeep check`.
    void mistakesAreNamedAtTheirPlace_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expected");
        const std::string table = VYR_TEST_DATA_DIR "/json_mistakes.json";
        // Each row needs name, text, place and message as strings, since get<std::string>() throws
        // on another type. The table is read with the reader under test, so it must itself be
        // valid JSON.
        for (const Json &row : parseJson(readFile(table), table))
            QTest::newRow(row["name"].get<std::string>().c_str())
                << QByteArray::fromStdString(row["text"].get<std::string>())
                << QString::fromStdString(
                       "cannot parse /in/doc.json:" + row["place"].get<std::string>() + ": "
                       + row["message"].get<std::string>());
    }

    void mistakesAreNamedAtTheirPlace()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expected);
        for (bool streaming : { false, true }) {
            const QString message = readingError(input, streaming);
            // The whole message is compared, so place and wording in the table must match exactly
            // in both readers.
            QCOMPARE(message, expected);
        }
    }

    // What the reader takes but tells of: repeated keys at the repeat, a byte-order mark at 1:1.
    void notesTellWhatTheReaderLetPass_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QStringList>("expected");
        const QString later = u": the later value is used"_s;
        // Keys repeat only within one object: the inner a and those of the two array elements
        // belong to different objects.
        QTest::newRow("none") << QByteArray("{\"a\": {\"a\": 1}, \"b\": [{\"a\": 1}, {\"a\": 2}]}")
                              << QStringList();
        QTest::newRow("repeated key") << QByteArray("{\"a\":1,\"b\":2,\n  \"a\":3}")
                                      << QStringList { u"2:3 duplicate key \"a\""_s + later };
        QTest::newRow("the same key escaped")
            << QByteArray("{\"a\":1,\"\\u0061\":2}")
            << QStringList { u"1:8 duplicate key \"\\u0061\""_s + later };
        // Each repeat gets its own note, at the opening quote of the key: columns 14 and 20.
        QTest::newRow("nested, twice") << QByteArray("[{\"k\":{\"x\":1,\"x\":2,\"x\":3}}]")
                                       << QStringList { u"1:14 duplicate key \"x\""_s + later,
                                              u"1:20 duplicate key \"x\""_s + later };
        QTest::newRow("keys inside strings")
            << QByteArray("{\"a\":\"\\\"a\\\"\",\"b\":\"a\"}") << QStringList();
        // The mark takes up no column: the second a is at 1:8, just as it would be without the
        // mark.
        QTest::newRow("byte-order mark, then a repeat")
            << QByteArray("\xEF\xBB\xBF{\"a\":1,\"a\":2}")
            << QStringList { u"1:1 byte-order mark at the start: the build reads past it, but "
                             "other JSON readers may refuse it; save the file as UTF-8 without "
                             "a byte-order mark"_s,
                   u"1:8 duplicate key \"a\""_s + later };
        // The document ends at the NUL byte, so the repeat behind it gives no note. The input is
        // joined from pieces because a QByteArray made from a C string would stop at the NUL.
        QTest::newRow("nothing after a NUL byte")
            << QByteArray("{\"a\":1}") + '\0' + QByteArray("{\"a\":1,\"a\":2}") << QStringList();
    }

    void notesTellWhatTheReaderLetPass()
    {
        QFETCH(QByteArray, input);
        QFETCH(QStringList, expected);
        // Turns each note into "line:column text", so that a failed comparison shows readable
        // lines.
        const auto texts = [](const std::vector<JsonNote> &notes) {
            QStringList lines;
            for (const JsonNote &note : notes)
                lines << QString::number(note.line) + u':' + QString::number(note.column) + u' '
                        + QString::fromStdString(note.text);
            return lines;
        };
        std::vector<JsonNote> notes;
        parseJson(input.toStdString(), "/in/doc.json", notes);
        QCOMPARE(texts(notes), expected);
        std::string out;
        // The streaming reader returns its notes in the result, where parseJson fills a vector
        // passed in; both must give the same list in the same order.
        QCOMPARE(texts(reindentJson(input.toStdString(), "/in/doc.json", out, {}).notes), expected);
    }

    void streamingKeepsTheNamedTopLevelMembers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("isObject");
        QTest::addColumn<QByteArray>("captured");
        // The stats inside x is not captured, because names are matched at the top level alone.
        QTest::newRow("nested values") << QByteArray(
            "{\"stats\": {\"a\": [1, {\"b\": null}], \"c\": {}}, \"x\": {\"stats\": 1}, "
            "\"resource_id\": \"r\"}") << true
                                       << QByteArray("{\"stats\":{\"a\":[1,{\"b\":null}],\"c\":{}},"
                                                     "\"resource_id\":\"r\"}");
        // The captured value follows the same rule as the written one: the last value wins and the
        // key appears once.
        QTest::newRow("repeated key") << QByteArray("{\"resource_id\": 1, \"resource_id\": 2}")
                                      << true << QByteArray("{\"resource_id\":2}");
        QTest::newRow("lone surrogate") << QByteArray("{\"resource_id\": \"\\ud800\"}") << true
                                        << QByteArray("{\"resource_id\":\"\\ud800\"}");
        QTest::newRow("integers beyond 64 bits")
            << QByteArray("{\"stats\": {\"id\": 123456789012345678901234567890}, "
                          "\"resource_id\": -18446744073709551616}")
            << true
            << QByteArray("{\"stats\":{\"id\":123456789012345678901234567890},"
                          "\"resource_id\":-18446744073709551616}");
        QTest::newRow("integer beyond 64 bits, through a repeated key")
            << QByteArray("{\"resource_id\": 1, \"resource_id\": 18446744073709551616}") << true
            << QByteArray("{\"resource_id\":18446744073709551616}");
        // A top-level array has no members to capture, so the result is an empty object, even
        // though an element holds stats.
        QTest::newRow("not an object")
            << QByteArray("[{\"stats\": 1}]") << false << QByteArray("{}");
    }

    void streamingKeepsTheNamedTopLevelMembers()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, isObject);
        QFETCH(QByteArray, captured);
        std::string out;
        const ReindentedDocument document
            = reindentJson(input.toStdString(), "/in/doc.json", out, { "stats", "resource_id" });
        QCOMPARE(document.isObject, isObject);
        // Comparing written text also checks member order and the digits of wide integers. The
        // expected column can stay compact because it is read and laid out the same way.
        QCOMPARE(writeIndentedJson(document.captured),
            writeIndentedJson(parseJson(captured.toStdString(), "/expected.json")));
        // Capturing members must leave the streamed output unchanged.
        QCOMPARE(out, writeIndentedJson(parseJson(input.toStdString(), "/in/doc.json")));
    }

    // The writer also runs on the build's worker threads, whose stack may be small (512 KB for a
    // secondary thread on macOS): there a deep document is written, or refused with a clear
    // error, never a crash.
    void deepNestingIsAnErrorNotACrash_data()
    {
        QTest::addColumn<int>("levels"); // containers, each inside the one before
        QTest::addColumn<bool>("objects");
        QTest::addColumn<bool>("refused");
        // With the outermost container at depth 0, the innermost of 10001 is at depth 10000, the
        // deepest allowed; one more container is refused.
        QTest::newRow("arrays at the limit") << 10001 << false << false;
        QTest::newRow("arrays one past the limit") << 10002 << false << true;
        QTest::newRow("arrays far past the limit") << 20000 << false << true;
        QTest::newRow("objects at the limit") << 10001 << true << false;
        QTest::newRow("objects far past the limit") << 20000 << true << true;
    }

    void deepNestingIsAnErrorNotACrash()
    {
        QFETCH(int, levels);
        QFETCH(bool, objects);
        QFETCH(bool, refused);
        std::string text;
        if (objects) {
            // Adds one opening less than levels, as the innermost object is the {} added after the
            // loop. Three levels give {"a":{"a":{}}}.
            for (int i = 1; i < levels; ++i)
                text += "{\"a\":";
            text += "{}" + std::string(levels - 1, '}');
        } else {
            text = std::string(levels, '[') + std::string(levels, ']');
        }
        // Reading happens on the test's own stack and accepts even the 20000 levels, so the
        // refusal comes from the writers.
        const Json value = parseJson(text, "/in/deep.json");

        std::string written;
        std::string compact;
        std::string error;
        // The error is caught inside the lambda and handed out as text, which keeps the QtTest
        // checks on the test's own thread. The results are read after the call returns.
        test::runOnSmallStack(512 * 1024, [&] {
            try {
                written = writeIndentedJson(value);
                compact = writeCompactJson(value);
            } catch (const Error &e) {
                error = e.what();
            }
        });

        if (refused) {
            // The indented writer runs first and throws before anything is assigned, so no partial
            // text is left.
            QVERIFY(written.empty());
            QCOMPARE(error, "cannot write JSON: values nested more than 10000 levels deep");
            // The streaming writer refuses it too: its text would grow with the square of the
            // depth (a document nested 200 000 deep would need tens of gigabytes).
            std::string streamed;
            QCOMPARE(test::errorOf([&] { reindentJson(text, "/in/deep.json", streamed, {}); }),
                QString::fromStdString(error));
        } else {
            QVERIFY2(error.empty(), error.c_str());
            // The streaming writer lays out the same text without a tree.
            std::string streamed;
            reindentJson(text, "/in/deep.json", streamed, {});
            // QVERIFY keeps the texts out of a failure message: at 10001 levels the indentation
            // alone comes to about 200 MB.
            QVERIFY(written == streamed);
            QVERIFY(compact == value.dump());
        }
    }
};

// Runs the tests without creating an application object; nothing here needs an event loop. The moc
// output is included because the Q_OBJECT class is defined in a .cpp file.
QTEST_APPLESS_MAIN(TestSystemBuilderJson)
#include "test_system_builder_json.moc"
