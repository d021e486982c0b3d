/*
 * Runs each JSON text through three ways and compares them: reindentJsonFast, reindentJson, and
 * the tree from parseJson written out by writeIndentedJson, which serves as the reference. A table
 * gives the texts and says for each whether the fast way must take it. A taken text must match the
 * tree in its bytes, its kept members and its object flag. A declined one must leave the output
 * string and the document untouched, while reindentJson and parseJson still have to agree on
 * whether it is an error. The last test runs deeply nested texts on a small stack to pin the depth
 * limit.
 */
#include <QtTest>

#include "json_identity.h"
#include "platform.h"
#include "system_builder_json.h"
#include "system_builder_json_fast.h"
#include "system_builder_json_mistakes.h"
#include "test_support.h"

using namespace vyr;

namespace {

// Builds a text with exactly the given number of containers around a single 1, objects at even
// depths and arrays at odd ones, so both kinds of nesting are exercised. nested(3) gives {"k":
// [{"k": 1}]}, and nested(0) gives the bare 1.
QByteArray nested(int levels)
{
    QByteArray text;
    for (int i = 0; i < levels; ++i)
        text += i % 2 ? "[" : "{\"k\": ";
    text += "1";
    // Runs backwards because the innermost container closes first; the parity of i then picks the
    // bracket that matches the one opened at that depth.
    for (int i = levels - 1; i >= 0; --i)
        text += i % 2 ? "]" : "}";
    return text;
}

} // namespace

// The re-indenter's fast way gives the bytes and the kept members of the way through nlohmann,
// or declines the text and leaves it to that way.
class TestSystemBuilderJsonFast : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before the test of the same name without _data, then runs that test once
    // for each row. The column names and types must stay the same as in the QFETCH lines there.
    void givesTheSameBytesOrDeclines_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<bool>("taken"); // by the fast way; else declined

        QTest::newRow("nested, order kept")
            << QByteArray("{\"z\":1,\"a\":[true,false,null,{},[]],\"m\":{\"k\":-3}}") << true;
        QTest::newRow("empty containers with spaces inside")
            << QByteArray(" { \"a\" : [ ] , \"b\" : { } } ") << true;
        QTest::newRow("scalar at the top") << QByteArray(" 42 \n") << true;
        QTest::newRow("string at the top") << QByteArray("\"a\\nb\"") << true;
        QTest::newRow("literals at the top") << QByteArray("null") << true;
        // Without a fraction or an exponent nlohmann reads this as an integer, in which the minus
        // sign is lost. The -0.0 among the floats below is a double and keeps its sign, so the two
        // need different handling.
        QTest::newRow("minus zero at the top") << QByteArray(" -0 ") << true;
        QTest::newRow("float at the top") << QByteArray("-0.5e1") << true;
        // The last two values are the ends of the 64-bit ranges: 2^64 - 1 for unsigned and -2^63
        // for signed. The rows further down that go beyond 64 bits start one step outside them.
        QTest::newRow("integers") << QByteArray(
            "[0,-0,7,-7,18446744073709551615,-9223372036854775808]")
                                  << true;
        // Includes the smallest positive double, 5e-324, and the largest finite one,
        // 1.7976931348623157e308. The spellings differ from one another on purpose: what is
        // compared is the number as the tree writes it, not the digits of the input.
        QTest::newRow("floats") << QByteArray("[1.0,2.5e3,0.1,-0.0,1E+2,1e-7,0.00001,1e15,1e16,"
                                              "5e-324,1.7976931348623157e308,0e0,-1.5E-3]")
                                << true;
        QTest::newRow("float digits beyond a double")
            << QByteArray("[123456789012345678901234.5,0.30000000000000000000000001]") << true;
        QTest::newRow("short escapes and the solidus")
            << QByteArray("[\"\\\"\\\\\\/\\b\\t\\n\\f\\r\"]") << true;
        QTest::newRow("controls by \\u, upper-case hex")
            << QByteArray("[\"\\u0000\\u0001\\u001F\\u000b\\u007F\"]") << true;
        QTest::newRow("non-ASCII as escapes and as UTF-8")
            << QByteArray("[\"\\u00e9 \\u20AC \\ud83d\\ude00 \xC3\xA9 \xF0\x9F\x98\x80 \x7F\"]")
            << true;
        QTest::newRow("keys of UTF-8 text, DEL and a slash, without escapes") << QByteArray(
            "{\"\xC3\xA9\xF0\x9F\x98\x80\":1,\"\x7F/\":{\"\xE2\x82\xAC\":2}}") << true;
        QTest::newRow("escapes in keys, an empty key")
            << QByteArray("{\"p\\/q\":1,\"\\u0000\":2,\"\":3,\"\\\"\":4}") << true;
        // Only members of the outermost object are kept. The "stats" inside "x" must not be, while
        // the outer "stats" and "a" are kept with their whole values.
        QTest::newRow("kept members, nested") << QByteArray(
            "{\"x\":{\"stats\":1},\"stats\":{\"a\":[1,-0,{\"b\":null}],\"c\":2.5},"
            "\"a\":\"\\u00e9\",\"y\":[]}") << true;
        QTest::newRow("kept member that is a scalar") << QByteArray("{\"a\":-1}") << true;
        // Keys count as repeated only within one object, so the three uses of "a" here, each in an
        // object of its own, do not make the text declined.
        QTest::newRow("same key in different objects")
            << QByteArray("{\"a\":{\"a\":1},\"b\":{\"a\":2}}") << true;
        // The deepest text the fast way takes; the row with 129 levels below is the first one it
        // declines. The 1 in the middle does not count as a level.
        QTest::newRow("128 levels") << nested(128) << true;
        // This is 2^64, one more than unsigned 64 bits can hold. nlohmann turns such an integer
        // into a double, so the fast way has to write it as that double and not copy the digits.
        QTest::newRow("integer beyond 64 bits") << QByteArray("[18446744073709551616]") << true;
        QTest::newRow("integer beyond 64 bits at the top")
            << QByteArray("123456789012345678901234567890") << true;
        QTest::newRow("negative integer beyond 64 bits")
            << QByteArray("[-9223372036854775809]") << true;
        QTest::newRow("integers beyond 64 bits, kept and at the top")
            << QByteArray("{\"a\":[-18446744073709551616,1e20,100000000000000000000],"
                          "\"stats\":{\"id\":340282366920938463463374607431768211457}}")
            << true;
        // A 1 and 308 zeros make 1e308, still below the largest double of about 1.8e308. The rows
        // with 310 nines and with -1 and 309 zeros lie beyond it and are declined.
        QTest::newRow("integer of 309 digits") << "[1" + QByteArray(308, '0') + "]" << true;

        // Valid, but for the other way to write.
        QTest::newRow("repeated key") << QByteArray("{\"a\":1,\"b\":2,\"a\":3}") << false;
        QTest::newRow("repeated key, once escaped")
            << QByteArray("{\"a\":1,\"\\u0061\":2}") << false;
        QTest::newRow("repeated key inside") << QByteArray("[{\"k\":1,\"k\":{}}]") << false;
        QTest::newRow("float that underflows") << QByteArray("[1e-400]") << false;
        QTest::newRow("byte-order mark") << QByteArray("\xEF\xBB\xBF[1]") << false;
        QTest::newRow("129 levels") << nested(129) << false;

        // Not JSON.
        QTest::newRow("trailing comma in an array") << QByteArray("[1,]") << false;
        QTest::newRow("trailing comma in an object") << QByteArray("{\"a\":1,}") << false;
        QTest::newRow("leading comma") << QByteArray("[,1]") << false;
        QTest::newRow("missing comma") << QByteArray("[1 2]") << false;
        QTest::newRow("missing colon") << QByteArray("{\"a\" 1}") << false;
        // A value that simdjson is not asked to read is skipped over, and a colon and one
        // bracket too many after it went unseen (found by fuzzing).
        QTest::newRow("colon and a bracket too many after a string value")
            << QByteArray("{\"a\":\"b\":}}") << false;
        QTest::newRow("colon, a value and a bracket too many after a string value")
            << QByteArray("{\"a\":\"b\":\"c\"}}") << false;
        QTest::newRow("colon and a bracket too many after a string element")
            << QByteArray("[\"a\":1]]") << false;
        QTest::newRow("colon after a string value")
            << QByteArray("{\"a\":\"b\":1,\"c\":2}") << false;
        QTest::newRow("colon after an escaped string value")
            << QByteArray("{\"a\":\"x\\n\":1,\"c\":2}") << false;
        QTest::newRow("colon after a number value") << QByteArray("{\"a\":1:2,\"c\":3}") << false;
        QTest::newRow("colon after a literal value")
            << QByteArray("{\"a\":true:1,\"c\":null:2}") << false;
        QTest::newRow("colon after a container value")
            << QByteArray("{\"a\":[1]:2,\"c\":{}:1}") << false;
        QTest::newRow("colon after an element") << QByteArray("[\"a\":1,2]") << false;
        QTest::newRow("two commas") << QByteArray("[1,,2]") << false;
        QTest::newRow("missing value") << QByteArray("{\"a\":}") << false;
        QTest::newRow("key without quotes") << QByteArray("{a:1}") << false;
        QTest::newRow("colon in an array") << QByteArray("[1:2]") << false;
        QTest::newRow("mismatched brackets") << QByteArray("[}") << false;
        QTest::newRow("unclosed array") << QByteArray("[[1]") << false;
        QTest::newRow("unclosed string") << QByteArray("[\"a]") << false;
        QTest::newRow("bracket after the end") << QByteArray("[1]]") << false;
        QTest::newRow("literal after the end") << QByteArray("{} x") << false;
        QTest::newRow("second value at the top") << QByteArray("1 2") << false;
        QTest::newRow("second string at the top") << QByteArray("\"a\" \"b\"") << false;
        // The length is passed because QByteArray would otherwise stop at the first NUL and the
        // row would test a plain [1].
        QTest::newRow("NUL after the end") << QByteArray("[1]\0", 4) << false;
        QTest::newRow("form feed is no space") << QByteArray("[1\f]") << false;
        QTest::newRow("empty text") << QByteArray("") << false;
        QTest::newRow("only spaces") << QByteArray(" \n") << false;
        QTest::newRow("leading zero") << QByteArray("[01]") << false;
        QTest::newRow("leading zero at the top") << QByteArray("00") << false;
        QTest::newRow("no digit after the point") << QByteArray("[1.]") << false;
        QTest::newRow("no digit before the point") << QByteArray("[.5]") << false;
        QTest::newRow("plus sign") << QByteArray("[+1]") << false;
        QTest::newRow("minus alone") << QByteArray("[-]") << false;
        QTest::newRow("minus before a point") << QByteArray("[-.5]") << false;
        QTest::newRow("empty exponent") << QByteArray("[1e]") << false;
        QTest::newRow("exponent sign alone") << QByteArray("[1e+]") << false;
        QTest::newRow("hexadecimal") << QByteArray("[0x10]") << false;
        QTest::newRow("infinity") << QByteArray("[Infinity]") << false;
        QTest::newRow("float that overflows") << QByteArray("[1e400]") << false;
        QTest::newRow("integer beyond a double") << "[" + QByteArray(310, '9') + "]" << false;
        QTest::newRow("integer beyond a double at the top") << "-1" + QByteArray(309, '0') << false;
        QTest::newRow("cut literal") << QByteArray("[tru]") << false;
        QTest::newRow("long literal") << QByteArray("[nulll]") << false;
        QTest::newRow("literal run on") << QByteArray("truex") << false;
        // The C++ escape puts a real tab byte into the string, which JSON forbids there; the row
        // with short escapes above has a backslash and a letter t instead, which is allowed.
        QTest::newRow("tab inside a string") << QByteArray("[\"a\tb\"]") << false;
        QTest::newRow("control inside a key") << QByteArray("{\"a\x01\":1}") << false;
        QTest::newRow("unknown escape") << QByteArray("[\"\\x\"]") << false;
        QTest::newRow("bad hex in an escape") << QByteArray("[\"\\u12G4\"]") << false;
        QTest::newRow("escape cut short") << QByteArray("[\"\\u12\"]") << false;
        QTest::newRow("invalid UTF-8 byte") << QByteArray("[\"a\xFF\"]") << false;
        // C0 80 spells U+0000 in two bytes where one is enough, and ED A0 80 in the next row
        // spells the surrogate U+D800; UTF-8 allows neither.
        QTest::newRow("overlong UTF-8") << QByteArray("[\"\xC0\x80\"]") << false;
        QTest::newRow("surrogate in UTF-8") << QByteArray("[\"\xED\xA0\x80\"]") << false;
        QTest::newRow("surrogate in the UTF-8 of a key")
            << QByteArray("{\"\xED\xA0\x80\":1}") << false;
        QTest::newRow("invalid UTF-8 byte in a key") << QByteArray("{\"a\xFF\":1}") << false;
        // E2 82 are the first two of the three bytes of the euro sign, so the closing quote stands
        // where the last byte should be.
        QTest::newRow("UTF-8 cut short") << QByteArray("[\"\xE2\x82\"]") << false;
        QTest::newRow("invalid UTF-8 outside strings") << QByteArray("[1,\xFF]") << false;
    }

    void givesTheSameBytesOrDeclines()
    {
        QFETCH(QByteArray, input);
        QFETCH(bool, taken);
        const std::string text = input.toStdString();
        const std::initializer_list<std::string_view> capture { "stats", "a" };

        // The text already in the string shows that the fast way appends: a taken row must end as
        // "kept:" and the result, a declined row as "kept:" alone.
        std::string out = "kept:";
        ReindentedDocument document;
        QCOMPARE(reindentJsonFast(text, out, capture, document), taken);

        // The tree is the reference. Only Error counts as a refusal of the text; an exception of
        // another type leaves the test and fails it.
        Json value;
        std::vector<JsonNote> notes;
        bool valid = true;
        try {
            value = parseJson(text, "/in/doc.json", notes);
        } catch (const Error &) {
            valid = false;
        }
        // The re-indenter as the build calls it agrees with the tree about what is an error.
        std::string streamed;
        bool streamedValid = true;
        try {
            reindentJson(text, "/in/doc.json", streamed, capture);
        } catch (const Error &) {
            streamedValid = false;
        }
        QCOMPARE(streamedValid, valid);
        // A reason to decline may come late: in {"a":1,"b":2,"a":3} it shows at the third key,
        // after a member named in capture has been read. Even then nothing of the partial work may
        // remain in the output or the document.
        if (!taken) {
            QCOMPARE(out, "kept:");
            QCOMPARE(document.isObject, false);
            QVERIFY(document.captured.empty());
            return;
        }
        QVERIFY2(valid, "the fast way took a text that is no JSON");
        const std::string expected = writeIndentedJson(value);
        // reindentJson gets an empty string, so its result is compared without the prefix.
        // QByteArray is used because QCOMPARE can print it when the two differ.
        QCOMPARE(QByteArray::fromStdString(out), "kept:" + QByteArray::fromStdString(expected));
        QCOMPARE(QByteArray::fromStdString(streamed), QByteArray::fromStdString(expected));
        QCOMPARE(document.isObject, value.is_object());
        // What it takes has no repeated key and no byte-order mark: nothing to note.
        QCOMPARE(document.notes.size(), size_t(0));
        QCOMPARE(notes.size(), size_t(0));
        // Starts as an empty object and not as null, so a text that keeps nothing, such as [1.0],
        // is compared with {}.
        Json captured = Json::object();
        if (value.is_object()) {
            for (const auto &[key, member] : value.items()) {
                if (key == "stats" || key == "a")
                    captured[key] = member;
            }
        }
        QVERIFY2(vyr::test::identicalJson(document.captured, captured),
            document.captured.dump().c_str());
    }

    // The build's worker threads may have 512 KB of stack (macOS): the fast way's recursion
    // stops at its depth, and what is deeper goes the other way.
    void deepDocumentsOnASmallStack()
    {
        // 128 and 129 stand on either side of the limit. At 20000 levels, 512 KB would leave about
        // 26 bytes a level, too little for a recursion that followed the text all the way down.
        for (int levels : { 128, 129, 20000 }) {
            const std::string text = nested(levels).toStdString();
            std::string out;
            bool taken = false;
            // Only the fast way runs on the small stack. The checks stay outside the lambda
            // because a failed QCOMPARE returns from the function it stands in, which would here
            // end just the lambda.
            test::runOnSmallStack(512 * 1024, [&] {
                ReindentedDocument document;
                taken = reindentJsonFast(text, out, {}, document);
            });
            QCOMPARE(taken, levels <= 128);
            // The tree is built only for the text that was taken, so parseJson never gets the
            // 20000 levels here.
            if (taken)
                QCOMPARE(out, writeIndentedJson(parseJson(text, "/in/deep.json")));
        }
    }
};

// Runs the tests without an application object. The .moc include that follows is needed because
// the Q_OBJECT class is declared in a .cpp file.
QTEST_APPLESS_MAIN(TestSystemBuilderJsonFast)
#include "test_system_builder_json_fast.moc"
