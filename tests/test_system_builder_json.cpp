#include <QtTest>

#include "platform.h"
#include "system_builder_json.h"

using namespace vyr;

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
        QTest::newRow("nested, order kept")
            << QByteArray("{\"z\":1,\"a\":[true,false,null,{},[]],\"m\":{\"k\":-3}}")
            << QByteArray("{\n  \"z\": 1,\n  \"a\": [\n    true,\n    false,\n    null,\n    {},\n"
                          "    []\n  ],\n  \"m\": {\n    \"k\": -3\n  }\n}");
        QTest::newRow("array of arrays") << QByteArray(
            "[[1,[2]]]") << QByteArray("[\n  [\n    1,\n    [\n      2\n    ]\n  ]\n]");
        QTest::newRow("duplicate key keeps first place, last value") << QByteArray(
            "{\"a\":1,\"b\":2,\"a\":3}") << QByteArray("{\n  \"a\": 3,\n  \"b\": 2\n}");
        QTest::newRow("integers stay integers")
            << QByteArray("[0,-0,18446744073709551615,-9223372036854775808]")
            << QByteArray("[\n  0,\n  0,\n  18446744073709551615,\n  -9223372036854775808\n]");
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
        QTest::newRow("lone surrogates written back")
            << QByteArray("[\"\\uD800\", \"x\\udc00y\", \"\\ud800\\ud800\", \"\\ude00\\ud83d\"]")
            << QByteArray("[\n  \"\\ud800\",\n  \"x\\udc00y\",\n  \"\\ud800\\ud800\",\n  "
                          "\"\\ude00\\ud83d\"\n]");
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
        // The layout is a fixed point: reading and writing it again changes nothing.
        QCOMPARE(writeIndentedJson(parseJson(written, "/in/doc.json")), written);
    }

    void errorsNameFileLineAndColumn_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QString>("expectedStart");
        QTest::addColumn<QString>("expectedDetail");
        QTest::newRow("syntax") << QByteArray("{\n  \"a\": 1,\n  \"b\" 2\n}")
                                << QStringLiteral("cannot parse /in/doc.json: line 3, column 7: ")
                                << QStringLiteral("syntax error");
        QTest::newRow("end of input")
            << QByteArray("[1,") << QStringLiteral("cannot parse /in/doc.json: line 1, column 4: ")
            << QStringLiteral("unexpected end of input");
        QTest::newRow("invalid UTF-8")
            << QByteArray("{\"a\": \"x\xFFy\"}")
            << QStringLiteral("cannot parse /in/doc.json: line 1, column ")
            << QStringLiteral("UTF-8");
        QTest::newRow("position after a lone surrogate")
            << QByteArray("[\"\\ud800\", \"\\ud801\",\n tru]")
            << QStringLiteral("cannot parse /in/doc.json: line 2, column 5: ")
            << QStringLiteral("invalid literal");
        QTest::newRow("empty file")
            << QByteArray("") << QStringLiteral("cannot parse /in/doc.json: line 1, column 1: ")
            << QStringLiteral("unexpected end of input");
    }

    void errorsNameFileLineAndColumn()
    {
        QFETCH(QByteArray, input);
        QFETCH(QString, expectedStart);
        QFETCH(QString, expectedDetail);
        try {
            parseJson(input.toStdString(), "/in/doc.json");
            QFAIL("no error");
        } catch (const Error &error) {
            const QString message = QString::fromUtf8(error.what());
            QVERIFY2(message.startsWith(expectedStart), qPrintable(message));
            QVERIFY2(message.contains(expectedDetail), qPrintable(message));
        }
    }

    void deepNestingIsAnErrorNotACrash()
    {
        const std::string deep = std::string(20000, '[') + std::string(20000, ']');
        const Json value = parseJson(deep, "/in/deep.json");
        QVERIFY_THROWS_EXCEPTION(Error, writeIndentedJson(value));
    }
};

QTEST_APPLESS_MAIN(TestSystemBuilderJson)
#include "test_system_builder_json.moc"
