/*
 * Checks that a resume record comes back unchanged from its text and from a file, and that damaged
 * text is refused. sample() supplies a filled record, the tests alter a field or splice its
 * serialized text, and expectSame() compares the result field by field.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include <ostrel/net/resumption/resume_data.h>
#include <ostrel/testserver/temp_directory.h>

namespace ostrel::net {
namespace {

// MalformedTextIsRefused finds the offset by its digits, so 1048576 must not occur in another
// field.
ResumeData sample() {
  ResumeData data;
  data.url = "http://127.0.0.1:8080/file.bin?x=1";
  data.offset = 1048576;
  data.validator = "\"abc 123\"";
  data.expectedTotal = 67108864;
  data.partialFilePath = "/tmp/some dir/file.bin.part";
  return data;
}

// A field added to ResumeData needs a line here, or its loss in a round trip goes unnoticed.
void expectSame(const ResumeData& a, const ResumeData& b) {
  EXPECT_EQ(a.url, b.url);
  EXPECT_EQ(a.offset, b.offset);
  EXPECT_EQ(a.validator, b.validator);
  EXPECT_EQ(a.expectedTotal, b.expectedTotal);
  EXPECT_EQ(a.partialFilePath, b.partialFilePath);
}

TEST(ResumeDataForm, SerializedFormReadsBackTheSame) {
  const auto text = sample().serialized();
  ASSERT_TRUE(text);
  const auto back = ResumeData::fromSerialized(*text);
  ASSERT_TRUE(back);
  expectSame(*back, sample());
}

TEST(ResumeDataForm, AnEmptyValidatorReadsBack) {
  auto data = sample();
  data.validator.clear();
  const auto back = ResumeData::fromSerialized(*data.serialized());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->validator, "");
}

TEST(ResumeDataForm, ALineBreakInAFieldCannotBeSerialized) {
  auto data = sample();
  data.partialFilePath = "/tmp/a\nb";
  EXPECT_FALSE(data.serialized());
  // Starts from a fresh sample, so that the validator alone causes the second refusal.
  data = sample();
  data.validator = "\"a\"\r\nX: 1";
  EXPECT_FALSE(data.serialized());
}

TEST(ResumeDataForm, MalformedTextIsRefused) {
  const std::string good = *sample().serialized();
  // Apart from the empty text, the cases are edits of a valid one, so that a single defect causes
  // the refusal; the missing-key case puts the final newline back for that reason.
  const std::string cases[] = {
      "",
      "ostrel-resume-data 2\n" + good.substr(good.find('\n') + 1),
      good.substr(0, good.size() - 1),                            // no final newline
      good + "extra 1\n",                                         // unknown key
      good + "offset 1\n",                                        // repeated key
      good.substr(0, good.find("\npartial")) + "\n",              // missing key
      std::string(good).replace(good.find("1048576"), 7, "12x"),  // not a number
      std::string(good).replace(good.find("1048576"), 7, "-1"),   // negative offset
      std::string(good).insert(good.size() - 1, "\r"),            // a carriage return
  };
  for (const auto& text : cases)
    EXPECT_FALSE(ResumeData::fromSerialized(text)) << text;
}

TEST(ResumeDataForm, FileFormIsPrivateAndReadsBack) {
  fixtures::TempDirectory directory;
  const std::string path = directory.file("download.bin.resume");
  ASSERT_FALSE(sample().writeToFile(path));
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type bits; 0600 leaves reading and writing to the owner alone.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  const auto back = ResumeData::readFromFile(path);
  ASSERT_TRUE(back);
  expectSame(*back, sample());
  EXPECT_FALSE(ResumeData::readFromFile(directory.file("missing")));
  EXPECT_FALSE(ResumeData::readFromFile(directory.write("junk", "not resume data\n")));
}

}  // namespace
}  // namespace ostrel::net
