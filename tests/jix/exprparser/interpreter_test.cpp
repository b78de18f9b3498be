/*
 * Tests the expression interpreter through Fixture: each table case evaluates one expression and
 * compares Describe() of the result, or its error text, with the expected string. The tables cover
 * literals, context lookup, .* mapping, loose comparison, short-circuit logic, the built-in
 * functions and the text that format and toJSON produce. Further tests check unset and borrowed
 * contexts, the limits on text size and mapping work, results that outlive their environment
 * through Detach, and compiled expressions evaluated more than once.
 */
#include "jix/exprparser/interpreter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "jix/exprparser/expr_test_util.h"

namespace jix::exprparser {
namespace {

using testing::Describe;
using testing::Fixture;

struct Case {
  std::string expr;
  std::string want;  // Describe() of the result, or "error: <message>"
};

// One Fixture serves the whole table, so every case reads the same environment; the expression is
// streamed on a mismatch to name the failing row.
void RunTable(const std::vector<Case>& cases) {
  Fixture f;
  for (const Case& c : cases) {
    EXPECT_EQ(Describe(f.Eval(c.expr)), c.want) << c.expr;
  }
}

// Hex and exponent forms parse: 0x1F is int 31 and 1E3 is float 1000. A doubled single quote
// inside a string is one quote, and }} inside quotes does not end the expression.
TEST(InterpreterTest, Literals) {
  RunTable({
      {"null", "null"},
      {"true", "bool true"},
      {"false", "bool false"},
      {"42", "int 42"},
      {"-7", "int -7"},
      {"0x1F", "int 31"},
      {"-0x10", "int -16"},
      {"2147483647", "int 2147483647"},
      {"-2147483648", "int -2147483648"},
      {"1.5", "float 1.5"},
      {"2e-3", "float 0.002"},
      {"1E3", "float 1000"},
      {"'it''s'", "string \"it's\""},
      {"''", "string \"\""},
      {"'a}}b'", "string \"a}}b\""},
      {"infinity", "float Infinity"},
      {"NaN", "float NaN"},
      // The prefix is dropped and parsing ends at the first "}}".
      {"${{ 1 }}", "int 1"},
      {"1 }} anything 'unclosed", "int 1"},
      // Keywords are lower case only: upper case spells a variable.
      {"TRUE", "error: Unavailable context: true"},
  });
}

// A record field is reached by its snake_case name or its member name in any case, e.g.
// event_name, EVENT_NAME, eventname and EventName all read the same field, while map keys such as
// env.FOO ignore case too.
TEST(InterpreterTest, Lookup) {
  // Indexing rules in this table: an out-of-range or negative index, a non-integer number or a
  // bool gives null, while a text index on an array maps a property lookup over the elements,
  // giving one null per element. A property after an array is taken from each element, as with
  // commits.id.
  RunTable({
      {"github.event_name", "string \"push\""},
      {"github.EVENT_NAME", "string \"push\""},
      {"GitHub.event_name", "string \"push\""},
      {"tarvo.event_name", "string \"push\""},
      {"github.eventname", "string \"push\""},  // by member name, ignoring case
      {"github.runid", "string \"42\""},
      {"github.no_such_field", "string \"\""},  // records have every name
      {"github['event_name']", "string \"push\""},
      {"github['EventName']", "string \"push\""},
      {"github", "ptr"},
      {"github.event.repository.owner.login", "string \"o\""},
      {"github.event.number", "int 12"},
      {"github.event.pull_request", "null"},
      {"github.event.commits[1].id", "string \"c2\""},
      {"github.event.commits[2]", "null"},
      {"github.event.commits[-1]", "null"},
      {"github.event.commits.id", "slice [\"c1\",\"c2\"]"},
      {"github.event.commits.*.message", "slice [null,\"m\"]"},
      {"env.FOO", "string \"bar\""},
      {"env.foo", "string \"bar\""},
      {"env['Foo']", "string \"bar\""},
      {"env.mixed", "string \"m\""},
      {"env.NO_SUCH", "null"},
      {"env.NO_SUCH.deeper", "null"},
      {"steps.build",
       "struct {\"conclusion\":\"success\",\"outcome\":\"failure\","
       "\"outputs\":{\"artifact\":\"a.tar\",\"empty\":\"\"}}"},
      {"steps.build.outputs.artifact", "string \"a.tar\""},
      {"steps.build.conclusion", "string \"success\""},
      {"steps.build.outcome", "string \"failure\""},
      {"steps.build.nothing", "string \"\""},
      {"steps.missing.outputs.x", "null"},
      {"job.status", "string \"success\""},
      {"job.container.network", "string \"n1\""},
      {"job.services.db.id", "string \"s1\""},
      {"runner.os", "string \"Linux\""},
      {"secrets.token", "string \"s3cret\""},
      {"vars.name", "string \"v\""},
      {"strategy.fail-fast", "bool true"},
      {"strategy.max-parallel", "int 4"},
      {"matrix.node", "int 18"},
      {"matrix['os']", "string \"ubuntu\""},
      {"matrix.list[0]", "int 1"},
      {"matrix.list[3]", "null"},
      {"matrix.list[1.0]", "null"},  // only integer indexes select elements
      {"matrix.list[true]", "null"},
      {"matrix.list['0']", "slice [null,null,null]"},  // a text index is a property lookup
      {"matrix.obj[0]", "null"},
      {"needs.build.outputs.x", "string \"1\""},
      {"needs.lint.result", "string \"failure\""},
      {"inputs.flag", "bool true"},
      {"fromJSON('{\"a\":{\"b\":\"c\"}}').a.b", "string \"c\""},
      {"fromJSON('[1,2]')[1]", "float 2"},
      {"('x').length", "null"},
      {"null.x", "null"},
      {"matrix.half.x", "null"},
  });
}

// `.*` on an object gives the array of its values, so that `needs.*.result` collects the
// result of every dependency (and contains() over it sees a failure).
TEST(InterpreterTest, ArrayDereference) {
  // On an array .* keeps the elements, and the property after it is read from each one. A null
  // base stays null, and a string or record is returned as it is, e.g. 'text'.* is still the
  // string and steps.build.* the record. Numbers from fromJSON are floats, hence 1.0 in the dumps.
  RunTable({
      {"needs.*.result", "slice [\"success\",\"failure\"]"},
      {"contains(needs.*.result, 'failure')", "bool true"},
      {"contains(needs.*.result, 'cancelled')", "bool false"},
      {"steps.*.conclusion", "slice [\"success\",\"failure\"]"},
      {"matrix.obj.*", "slice [1,\"two\"]"},
      {"matrix.list.*", "slice [1,2,3]"},
      {"fromJSON('[{\"a\":[1,2]},{\"a\":[3]}]').*.a", "slice [[1.0,2.0],[3.0]]"},
      {"fromJSON('[{\"a\":{\"b\":1}},{\"a\":{\"b\":2}}]').*.a.b", "slice [1.0,2.0]"},
      {"fromJSON('{}').*", "slice []"},
      {"env.NO_SUCH.*", "null"},
      {"null.*", "null"},
      {"fromJSON('0.0').*", "int 0"},
      {"'text'.*", "string \"text\""},
      {"steps.build.*",
       "struct {\"conclusion\":\"success\",\"outcome\":\"failure\","
       "\"outputs\":{\"artifact\":\"a.tar\",\"empty\":\"\"}}"},
  });
}

// jobs is an error while env.Jobs is unset, unlike the contexts that read as null. It becomes
// readable on the same Fixture once set because Eval builds a new interpreter each time, and
// toJSON writes the field under its member name Outputs.
TEST(InterpreterTest, JobsContext) {
  Fixture f;
  EXPECT_EQ(Describe(f.Eval("jobs")), "error: Unavailable context: jobs");
  EXPECT_EQ(Describe(f.Eval("jobs.x.outputs.o")), "error: Unavailable context: jobs");
  auto jobs = std::make_shared<std::map<std::string, model::WorkflowCallResult>>();
  (*jobs)["call"].Outputs = {{"o", "v"}};
  f.env.Jobs = jobs;
  EXPECT_EQ(Describe(f.Eval("jobs")), "ptr");
  EXPECT_EQ(Describe(f.Eval("jobs.call.outputs.o")), "string \"v\"");
  EXPECT_EQ(Describe(f.Eval("jobs.call.Outputs.O")), "string \"v\"");
  EXPECT_EQ(Describe(f.Eval("jobs.*.outputs.o")), "slice [\"v\"]");
  EXPECT_EQ(Describe(f.Eval("toJSON(jobs)")),
            "string \"{\\n  \\\"call\\\": {\\n    \\\"Outputs\\\": {\\n      \\\"o\\\": "
            "\\\"v\\\"\\n    }\\n  }\\n}\"");
}

// With a default EvaluationEnvironment, map contexts read as null and record fields such as
// github.ref read as empty strings. hashFiles without a callback gives an empty string rather than
// an error.
TEST(InterpreterTest, UnsetContextsReadEmpty) {
  EvaluationEnvironment empty;
  auto interpreter = NewInterpeter(empty, Config{{}, "", "step"});
  for (std::string_view expr : {"env.X", "steps.a.outputs", "matrix.x", "needs.a.result",
                                "secrets.A", "vars.A", "runner.os", "inputs.a", "strategy.a"}) {
    EXPECT_EQ(Describe(interpreter->Evaluate(expr, DefaultStatusCheckNone)), "null") << expr;
  }
  EXPECT_EQ(Describe(interpreter->Evaluate("github.ref", DefaultStatusCheckNone)), "string \"\"");
  EXPECT_EQ(Describe(interpreter->Evaluate("job.status", DefaultStatusCheckNone)), "string \"\"");
  // A map that was never filled is written as null, yet still counts as an object.
  EXPECT_EQ(Describe(interpreter->Evaluate("toJSON(env)", DefaultStatusCheckNone)),
            "string \"null\"");
  EXPECT_EQ(Describe(interpreter->Evaluate("!!env", DefaultStatusCheckNone)), "bool true");
  EXPECT_EQ(Describe(interpreter->Evaluate("hashFiles('x')", DefaultStatusCheckNone)),
            "string \"\"");
}

// Borrowed contexts are read as they are at each evaluation.
TEST(InterpreterTest, BorrowedContextsShowLaterChanges) {
  std::map<std::string, model::StepResult> steps;
  EvaluationEnvironment env;
  // Borrow makes env.Steps refer to the local map, so the insert below shows in the second
  // Evaluate, and the map must outlive the interpreter.
  env.Steps = Borrow(steps);
  auto interpreter = NewInterpeter(env, Config{{}, "", "step"});
  EXPECT_EQ(Describe(interpreter->Evaluate("steps.a.outputs.x", DefaultStatusCheckNone)), "null");
  steps["a"].Outputs["x"] = "later";
  EXPECT_EQ(Describe(interpreter->Evaluate("steps.a.outputs.x", DefaultStatusCheckNone)),
            "string \"later\"");
}

// Mixed kinds are compared as numbers. Text is trimmed and read as decimal, hex, exponent or
// Infinity, but a + sign, a trailing dot, a leading zero, an underscore or a value past the 32-bit
// int range makes it NaN. Every comparison with NaN is false except !=. Empty text is 0, while
// whitespace-only text is NaN.
TEST(InterpreterTest, Comparison) {
  // Text compares to text ignoring case, also for É and é. Maps, arrays, records and references
  // cannot be compared with each other and give an error naming both kinds, yet comparing one with
  // a scalar just yields unequal.
  RunTable({
      {"1 == 1.0", "bool true"},
      {"1 < 2.5", "bool true"},
      {"'0x10' == 16", "bool true"},
      {"' 12 ' == 12", "bool true"},
      {"'\t5\r\n' == 5", "bool true"},
      {"'1e3' == 1000", "bool true"},
      {"'1.5' == 1.5", "bool true"},
      {"'-7' == -7", "bool true"},
      {"'+1' == 1", "bool false"},
      {"'5.' == 5", "bool false"},
      {"'010' == 10", "bool false"},
      {"'1_000' == 1000", "bool false"},
      {"'2147483647' == 2147483647", "bool true"},
      {"'2147483648' > 0", "bool false"},  // beyond 32 bits: NaN
      {"'Infinity' == infinity", "bool true"},
      {"'INFINITY' == infinity", "bool true"},
      {"'-Infinity' < 0", "bool false"},
      {"'-Infinity' != 0", "bool true"},
      {"'  ' == 0", "bool false"},
      {"'' == 0", "bool true"},
      {"'true' == true", "bool false"},  // NaN on the left
      {"'1' == true", "bool true"},
      {"'abc' == 0", "bool false"},
      {"'1' == 1", "bool true"},
      {"'A' == 'a'", "bool true"},
      {"'É' == 'é'", "bool true"},
      {"'abc' != 'ABC'", "bool false"},
      {"'b' > 'A'", "bool true"},
      {"'Z' < 'a'", "bool false"},
      {"'a' < 'ab'", "bool true"},
      {"true > false", "bool true"},
      {"true == 1", "bool true"},
      {"null == 0", "bool true"},
      {"null == ''", "bool true"},
      {"null == false", "bool true"},
      {"null == 'x'", "bool false"},
      // Two nulls are one value.
      {"null == null", "bool true"},
      {"null != null", "bool false"},
      {"null < null", "bool false"},
      {"null > null", "bool false"},
      {"null <= null", "bool true"},
      {"null >= null", "bool true"},
      {"github.event.pull_request != null", "bool false"},
      {"github.event.pull_request == null", "bool true"},
      {"github.event != null", "bool true"},
      {"github.event == null", "bool false"},
      {"nan == nan", "bool false"},
      {"nan != nan", "bool true"},
      {"nan < 1", "bool false"},
      {"nan >= 1", "bool false"},
      {"infinity > 1e300", "bool true"},
      {"matrix.list == 1", "bool false"},
      {"steps.build != 'x'", "bool true"},
      {"github == github", "error: Compare not implemented for types: left: ptr, right: ptr"},
      {"matrix.obj == matrix.obj",
       "error: Compare not implemented for types: left: map, right: map"},
      {"matrix.list < matrix.list",
       "error: Compare not implemented for types: left: slice, right: slice"},
      {"steps.build == steps.test",
       "error: Compare not implemented for types: left: struct, right: struct"},
  });
}

// || and && return one of their operands, not a bool: || gives the first truthy operand and && the
// first falsy one, else the last. null, 0, NaN and '' are falsy, records and references are falsy
// as well, and empty arrays and objects are truthy. The right side is skipped once the left
// decides, so the unknown foo() fails only when it is reached.
TEST(InterpreterTest, Logic) {
  RunTable({
      {"0 || 'x'", "string \"x\""},
      {"'' && 1", "string \"\""},
      {"0.0 || null", "null"},
      {"null || 0.0", "int 0"},
      {"1 && 0.0", "int 0"},
      {"1.5 && 2.5", "float 2.5"},
      {"'a' && matrix.obj", "map {\"a\":1,\"b\":\"two\"}"},
      {"!null", "bool true"},
      {"!0", "bool true"},
      {"!nan", "bool true"},
      {"!'x'", "bool false"},
      {"!fromJSON('[]')", "bool false"},
      {"!fromJSON('{}')", "bool false"},
      {"!steps.build", "bool true"},          // records are falsy
      {"!github", "bool true"},               // and so are references
      {"!steps.test.outputs", "bool false"},  // an empty object is truthy
      {"!!'0'", "bool true"},
      {"true || foo()", "bool true"},  // the right side is never evaluated
      {"false && foo()", "bool false"},
      {"false || foo()", "error: TODO: 'foo' not implemented"},
      {"1 < 2 && 'b' > 'a' || false", "bool true"},
      {"!(1 == 1) || !false", "bool true"},
  });
}

// contains, startsWith and endsWith turn non-text arguments into text and ignore case, including
// non-ASCII letters. On an array, contains compares each element as == does, so a map element
// raises the compare error; on maps, records and references it is false. join uses a comma by
// default, writes null as empty and nested arrays and objects as Array and Object, and returns a
// non-array first argument as text. Function names ignore case.
TEST(InterpreterTest, Functions) {
  RunTable({
      {"contains('Hello', 'ELL')", "bool true"},
      {"contains('Hello', 'xyz')", "bool false"},
      {"contains('Hello', '')", "bool true"},
      {"contains(null, '')", "bool true"},
      {"contains(12345, 34)", "bool true"},
      {"contains(true, 'RU')", "bool true"},
      {"contains(1.5, '.5')", "bool true"},
      {"contains('ÄBC', 'äb')", "bool true"},
      {"contains(fromJSON('[1,2]'), '2')", "bool true"},
      {"contains(fromJSON('[\"A\",\"b\"]'), 'a')", "bool true"},
      {"contains(fromJSON('[]'), 'a')", "bool false"},
      {"contains(github, 'x')", "bool false"},
      {"contains(matrix.obj, 'a')", "bool false"},
      {"contains(steps.build, 'a')", "bool false"},
      {"contains(fromJSON('[{}]'), fromJSON('{}'))",
       "error: Compare not implemented for types: left: map, right: map"},
      {"contains('a', 'b', 'extra')", "bool false"},
      {"startsWith('Hello', 'he')", "bool true"},
      {"startsWith('Hello', 'lo')", "bool false"},
      {"startsWith(12, 1)", "bool true"},
      {"startsWith('Éa', 'é')", "bool true"},
      {"endsWith('Hello', 'LO')", "bool true"},
      {"endsWith('x', '')", "bool true"},
      {"endsWith('a', 'aa')", "bool false"},
      {"join(fromJSON('[1, true, null]'))", "string \"1,true,\""},
      {"join('abc', '-')", "string \"abc\""},
      {"join(fromJSON('[\"a\",\"b\"]'), ', ')", "string \"a, b\""},
      {"join(fromJSON('[]'))", "string \"\""},
      {"join(matrix.list, 0)", "string \"10203\""},
      {"join(fromJSON('[[1],{}]'))", "string \"Array,Object\""},
      {"join(needs.*.result, '|')", "string \"success|failure\""},
      {"hashFiles('**/x', 'y')", "string \"hash:**/x:y\""},
      {"HASHFILES()", "string \"hash\""},
      {"fromJSON('{\"a\": 1}').a", "float 1"},
      {"fromJSON('[1, \"x\", true, null]')", "slice [1.0,\"x\",true,null]"},
      {"fromJSON('\"s\"')", "string \"s\""},
      {"fromJSON('null')", "null"},
      {"fromJSON('12345678901234567890')", "float 1.23456789012346E+19"},
      {"fromJSON(' {} ')", "map {}"},
      {"ToJson(FromJson('[1]'))", "string \"[\\n  1\\n]\""},
  });
}

// A non-string argument to fromJSON is refused with its kind word; null reports the kind invalid.
TEST(InterpreterTest, FunctionErrors) {
  Fixture f;
  EXPECT_EQ(Describe(f.Eval("fromJSON(1)")), "error: Cannot parse non-string type int as JSON");
  EXPECT_EQ(Describe(f.Eval("fromJSON(github)")),
            "error: Cannot parse non-string type ptr as JSON");
  EXPECT_EQ(Describe(f.Eval("fromJSON(null)")),
            "error: Cannot parse non-string type invalid as JSON");
  // Every parse failure starts with Invalid JSON: and carries neither the library's exception text
  // nor the input; 1e999 fails because it overflows a double.
  for (std::string_view bad : {"fromJSON('x')", "fromJSON('')", "fromJSON('1 2')",
                               "fromJSON('{\"a\":}')", "fromJSON('[1,]')", "fromJSON('1e999')"}) {
    auto result = f.Eval(bad);
    ASSERT_FALSE(result) << bad;
    EXPECT_TRUE(result.error().message().starts_with("Invalid JSON: ")) << result.error().message();
    EXPECT_FALSE(result.error().message().contains("json.exception")) << result.error().message();
  }
  // The text is never quoted back: it may be a secret.
  auto secret = f.Eval("fromJSON('\"s3cr3t-value')");
  ASSERT_FALSE(secret);
  EXPECT_FALSE(secret.error().message().contains("s3cr3t")) << secret.error().message();
  // 600 nested brackets pass the 512-level limit and yield the depth message instead of a parse.
  const std::string deep = "fromJSON('" + std::string(600, '[') + std::string(600, ']') + "')";
  EXPECT_EQ(Describe(f.Eval(deep)), "error: Invalid JSON: value nested deeper than 512 levels");

  EXPECT_EQ(Describe(f.Eval("foo()")), "error: TODO: 'foo' not implemented");
  EXPECT_EQ(Describe(f.Eval("FOO(1)")), "error: TODO: 'FOO' not implemented");
  // Without parentheses FOO is a context lookup, reported in lower case, while calls keep the name
  // as written.
  EXPECT_EQ(Describe(f.Eval("FOO")), "error: Unavailable context: foo");
  // Arguments are evaluated before the callee is looked at.
  EXPECT_EQ(Describe(f.Eval("foo(bar)")), "error: Unavailable context: bar");
  // Arity errors name the function as written, e.g. StartsWith, along with the count it needs and
  // the count it got.
  EXPECT_EQ(Describe(f.Eval("contains('a')")),
            "error: Function 'contains' needs 2 arguments, got 1");
  EXPECT_EQ(Describe(f.Eval("StartsWith()")),
            "error: Function 'StartsWith' needs 2 arguments, got 0");
  EXPECT_EQ(Describe(f.Eval("endsWith('a')")),
            "error: Function 'endsWith' needs 2 arguments, got 1");
  // format, join, toJSON and fromJSON each need at least one argument.
  for (std::string_view fn : {"format", "join", "toJSON", "fromJSON"}) {
    EXPECT_EQ(Describe(f.Eval(std::string(fn) + "()")),
              "error: Function '" + std::string(fn) + "' needs 1 arguments, got 0");
  }
  // An error from the HashFiles callback reaches the caller with its own message.
  f.env.HashFiles = [](std::span<const Value>) -> base::Result<Value> {
    return base::Fail(base::Error::New("Invalid glob option --bad"));
  };
  EXPECT_EQ(Describe(f.Eval("hashFiles('--bad')")), "error: Invalid glob option --bad");
}

// {n} picks argument n, doubled braces print one brace, and a leading + or zeros in the index are
// accepted. Spaces, an empty, negative or non-numeric index, a number beyond int range, an
// unpaired } and an unclosed { are errors that quote the format string; an index within range but
// past the arguments gets its own message.
TEST(InterpreterTest, Format) {
  // Floats print with up to 15 significant digits and switch to E notation for large or tiny
  // values, e.g. 1e20 as 1E+20 and 0.30000000000000004 as 0.3. Maps, records and references print
  // as Object and arrays as Array.
  RunTable({
      {"format('{0}', 1.0)", "string \"1\""},
      {"format('{0}-{{x}}', 'a')", "string \"a-{x}\""},
      {"format('{0{', 'x')", "string \"{\""},
      {"format('{{0}}', 1)", "string \"{0}\""},
      {"format('a}}b')", "string \"a}b\""},
      {"format('{1}{0}', 'a', 'b')", "string \"ba\""},
      {"format('{+0}', 'a')", "string \"a\""},
      {"format('{00}', 'a')", "string \"a\""},
      {"format('Hello {0}!', github.actor)", "string \"Hello alice!\""},
      {"format(12)", "string \"12\""},
      {"format('ü{0}ü', 'ß')", "string \"üßü\""},
      {"format('{0}', 1.5)", "string \"1.5\""},
      {"format('{0}', 100.0)", "string \"100\""},
      {"format('{0}', 1e20)", "string \"1E+20\""},
      {"format('{0}', 1e-5)", "string \"1E-05\""},
      {"format('{0}', 0.0001)", "string \"0.0001\""},
      {"format('{0}', 123456789012345678.0)", "string \"1.23456789012346E+17\""},
      {"format('{0}', fromJSON('0.30000000000000004'))", "string \"0.3\""},
      {"format('{0}', fromJSON('-0.0'))", "string \"-0\""},
      {"format('{0}|{1}|{2}', infinity, nan, matrix.neginf)", "string \"Infinity|NaN|-Infinity\""},
      {"format('{0}|{1}|{2}|{3}', null, true, false, -7)", "string \"|true|false|-7\""},
      {"format('{0}|{1}|{2}|{3}', matrix.obj, matrix.list, github, steps.build)",
       "string \"Object|Array|Object|Object\""},
      {"format('{1}', 'a')",
       "error: The following format string references more arguments than were supplied: "
       "'{1}'"},
      {"format('{2147483647}', 'a')",
       "error: The following format string references more arguments than were supplied: "
       "'{2147483647}'"},
      {"format('a}b')",
       "error: Closing bracket without opening one. The following format string is invalid: "
       "'a}b'"},
      {"format('a}')",
       "error: Closing bracket without opening one. The following format string is invalid: "
       "'a}'"},
      {"format('{0', 1)", "error: Unclosed brackets. The following format string is invalid: '{0'"},
      {"format('{ 0 }', 1)", "error: The following format string is invalid: '{ 0 }'"},
      {"format('{}', 1)", "error: The following format string is invalid: '{}'"},
      {"format('{-1}', 1)", "error: The following format string is invalid: '{-1}'"},
      {"format('{x}', 1)", "error: The following format string is invalid: '{x}'"},
      {"format('{99999999999}', 1)",
       "error: The following format string is invalid: '{99999999999}'"},
  });
}

TEST(InterpreterTest, ToJSON) {
  RunTable({
      {"toJSON(null)", "string \"null\""},
      {"toJSON(1)", "string \"1\""},
      {"toJSON(1.5)", "string \"1.5\""},
      {"toJSON(100.0)", "string \"100\""},
      {"toJSON(fromJSON('1e21'))", "string \"1e+21\""},
      {"toJSON(fromJSON('1e20'))", "string \"100000000000000000000\""},
      {"toJSON(fromJSON('0.0000001'))", "string \"1e-7\""},
      {"toJSON(fromJSON('0.000001'))", "string \"0.000001\""},
      {"toJSON(true)", "string \"true\""},
      {"toJSON('<a&b>')", "string \"\\\"\\\\u003ca\\\\u0026b\\\\u003e\\\"\""},
      {"toJSON(fromJSON('\"\\u2028\\u2029\\u0001\\n\\\"\\\\\"'))",
       "string \"\\\"\\\\u2028\\\\u2029\\\\u0001\\\\n\\\\\\\"\\\\\\\\\\\"\""},
      {"toJSON(fromJSON('{\"b\":1,\"a\":[2]}'))",
       "string \"{\\n  \\\"a\\\": [\\n    2\\n  ],\\n  \\\"b\\\": 1\\n}\""},
      {"toJSON(fromJSON('[]'))", "string \"[]\""},
      {"toJSON(fromJSON('{}'))", "string \"{}\""},
      {"toJSON(fromJSON('[[],{}]'))", "string \"[\\n  [],\\n  {}\\n]\""},
      {"toJSON(steps.build)",
       "string \"{\\n  \\\"outputs\\\": {\\n    \\\"artifact\\\": \\\"a.tar\\\",\\n    "
       "\\\"empty\\\": \\\"\\\"\\n  },\\n  \\\"conclusion\\\": \\\"success\\\",\\n  "
       "\\\"outcome\\\": \\\"failure\\\"\\n}\""},
      {"toJSON(job)",
       "string \"{\\n  \\\"status\\\": \\\"success\\\",\\n  \\\"container\\\": {\\n    "
       "\\\"id\\\": \\\"c1\\\",\\n    \\\"network\\\": \\\"n1\\\"\\n  },\\n  \\\"services\\\": "
       "{\\n    \\\"db\\\": {\\n      \\\"id\\\": \\\"s1\\\"\\n    }\\n  }\\n}\""},
      {"toJSON(needs.lint)",
       "string \"{\\n  \\\"outputs\\\": {},\\n  \\\"result\\\": \\\"failure\\\"\\n}\""},
      {"toJSON(matrix.list)", "string \"[\\n  1,\\n  2,\\n  3\\n]\""},
      {"toJSON(nan)", "error: Cannot convert value to JSON. Cause: NaN has no JSON form"},
      {"toJSON(infinity)", "error: Cannot convert value to JSON. Cause: +Inf has no JSON form"},
      {"toJSON(matrix.neginf)",
       "error: Cannot convert value to JSON. Cause: -Inf has no JSON form"},
      {"toJSON(matrix)", "error: Cannot convert value to JSON. Cause: -Inf has no JSON form"},
  });
}

// github has many fields, so only the order is checked: event comes first, the other pairs keep
// their relative positions, and the text parses back as JSON.
TEST(InterpreterTest, ToJSONOfGithubListsFieldsInOrder) {
  Fixture f;
  auto text = f.Eval("toJSON(github)");
  ASSERT_TRUE(text) << text.error().message();
  const std::string_view json = text->string_value();
  EXPECT_TRUE(json.starts_with("{\n  \"event\": {\n    \"commits\": [")) << json;
  EXPECT_LT(json.find("\"event_path\""), json.find("\"workflow\""));
  EXPECT_LT(json.find("\"graphql_url\""), json.find("\"run_attempt\""));
  EXPECT_EQ(nlohmann::json::parse(json)["event_name"], "push");
}

// Texts grown by nested calls are refused before they exhaust memory.
TEST(InterpreterTest, HugeTextsAreRefused) {
  Fixture f;
  std::string expr = "'0123456789abcdef'";
  // Each of the 30 nested formats doubles the text, so 16 bytes would grow to 16 × 2^30; the 20th
  // doubling, to 2^24 bytes, is the first past the 8388608-byte limit and must fail instead of
  // being allocated.
  for (int i = 0; i < 30; ++i) expr = "format('{0}{0}', " + expr + ")";
  auto result = f.Eval(expr);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "The result of format is longer than 8388608 bytes");
}

// Property lookups mapped over arrays are the one cost an expression can multiply; it is
// bounded per evaluation.
TEST(InterpreterTest, MappingWorkIsBounded) {
  Fixture f;
  std::string elements = "'0,'";
  // Doubling '0,' 18 times gives 262144 copies, and the closing 0 inside the brackets makes 262145
  // array elements.
  for (int i = 0; i < 18; ++i) elements = "format('{0}{0}', " + elements + ")";
  const std::string big = "fromJSON(format('[{0}0]', " + elements + "))";  // 262145 elements
  // Each .x maps over every element of the array before it, and the count adds up across one
  // evaluation: three lookups stay under 4194304 and yield nulls that join to empty, while
  // seventeen pass the bound.
  EXPECT_EQ(Describe(f.Eval("join(" + big + ".x.x.x, '')")), "string \"\"");
  std::string many = big;
  for (int i = 0; i < 17; ++i) many += ".x";
  EXPECT_EQ(Describe(f.Eval(many)),
            "error: Cannot look up 'x': the expression maps over more than 4194304 array "
            "elements");
  // The bound is per evaluation.
  EXPECT_TRUE(f.Eval(big + ".x.x.x"));
}

// Values made during evaluation own their data: a text read from a fromJSON result outlives
// the parsed JSON and the expression it came from.
TEST(InterpreterTest, ResultsOwnTheirData) {
  Fixture f;
  auto value = f.Eval("fromJSON('{\"a\":[\"long text that does not fit inline\"]}').a[0]");
  ASSERT_TRUE(value);
  EXPECT_EQ(value->string_value(), "long text that does not fit inline");
  auto literal = f.Eval("'another long literal text of the expression'");
  ASSERT_TRUE(literal);
  EXPECT_EQ(literal->string_value(), "another long literal text of the expression");

  // Detach copies what refers into the environment.
  auto borrowed = f.Eval("steps.build.outputs");
  ASSERT_TRUE(borrowed);
  Value detached = borrowed->Detach();
  // Clearing the map that steps.build.outputs read from shows that detached holds its own copy.
  f.steps->clear();
  EXPECT_EQ(Describe(detached), "map {\"artifact\":\"a.tar\",\"empty\":\"\"}");
}

// A detached value outlives the environment it was read from, also when it is an array made
// by ".*" or by a property mapped over an array, whose elements borrow from the environment.
// (Run under ASan, a borrowed element shows up as a use after free.)
TEST(InterpreterTest, DetachedValuesOutliveTheEnvironment) {
  const std::string_view exprs[] = {
      "needs.*.result",
      "github.event.commits.*.message",
      "github.event.commits.*.id",
      "needs.*.outputs",
      "steps.*.outputs.artifact",
      "github.event.repository",
      "github.event.repository.owner.login",
      "matrix.list",
      "matrix.obj.*",
      "needs",
      "steps",
      "github",
      "env.FOO",
      "fromJSON('[{\"a\": \"long enough to live on the heap\"}]').*.a",
  };
  for (std::string_view expr : exprs) {
    SCOPED_TRACE(expr);
    // A new Fixture per expression, so resetting it frees only what this case read from.
    auto f = std::make_unique<Fixture>();
    auto borrowed = f->Eval(expr);
    ASSERT_TRUE(borrowed) << borrowed.error().message();
    const std::string expected = ToJson(*borrowed).dump();
    Value detached = borrowed->Detach();
    // borrowed is cleared first so no value is left referring into the Fixture once it is freed.
    borrowed = Value();
    f.reset();  // the environment and everything it held are freed
    EXPECT_EQ(ToJson(detached).dump(), expected);
    // Describing each element reads its data, which would touch freed memory if an element still
    // borrowed from the environment.
    if (detached.kind() == Kind::kArray) {
      for (size_t i = 0; i < detached.size(); ++i) (void)Describe(detached.at(i));
    }
  }
}

// Compile parses the text once with no interpreter; the compiled expression then evaluates three
// times on one interpreter with the same result. The case-insensitive comparisons make MAIN and
// BAR match main and bar.
TEST(InterpreterTest, CompiledExpressionsEvaluateRepeatedly) {
  Fixture f;
  auto expr = Compile("contains(github.ref, 'MAIN') && format('{0}', env.foo) == 'BAR'",
                      DefaultStatusCheckNone);
  ASSERT_TRUE(expr);
  auto interpreter = NewInterpeter(f.env, Config{{}, "", "step"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Describe(interpreter->Evaluate(*expr)), "bool true");
  }
}

}  // namespace
}  // namespace jix::exprparser
