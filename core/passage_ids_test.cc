#include "core/passage_ids.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/ingest.h"
#include "core/lumenweave/parser_testing.h"
#include "core/passage_ids_testing.h"

namespace kelavant {
namespace {

using Strings = std::vector<std::string>;
using Documents = std::vector<std::pair<Format, std::string>>;

// A record a store holds for the cases below: its id, its action and its
// text, or no text when `text` is null; a text without a record when the
// action is empty. A "Passage" is the record the plain-text reader makes of
// the text, unless `written` says it was written in ATF (the action alone).
struct StoredRecord {
  std::string id;
  std::string action;
  const char* text;
  bool written = false;
};

// A store of `records`, which must outlive it.
struct Store {
  explicit Store(const std::vector<StoredRecord>& records) {
    for (const StoredRecord& r : records) {
      if (r.action == "Passage" && !r.written && r.text != nullptr) {
        atfs.push_back(ingest::parse_text(r.text, "notes").atfs.at(0));
        atfs.back().id = r.id;
      } else if (!r.action.empty()) {
        atfs.push_back(MakeAtf(r.id, r.action));
      }
      if (r.text != nullptr) texts.emplace(r.id, r.text);
    }
  }
  ingest::StoredRecords view() const {
    return {atfs, [this](std::string_view id) -> std::optional<std::string_view> {
              auto it = texts.find(id);
              if (it == texts.end()) return std::nullopt;
              return it->second;
            }};
  }
  std::vector<Atf> atfs;
  std::map<std::string, std::string, std::less<>> texts;
};

// The documents (source "notes") as the driver reads them.
std::vector<Ingested> read(const Documents& texts) {
  std::vector<Ingested> docs;
  for (const auto& [format, text] : texts) docs.push_back(ingest::ingest(text, format, "notes"));
  return docs;
}

// The ids of the records of each document after settling them against a
// store of `stored` records, checking that each passage kept its own text and
// data connections under its id.
std::vector<Strings> settled_against(const std::vector<StoredRecord>& stored,
                                     const Documents& texts) {
  const Store store(stored);
  std::vector<Ingested> docs = read(texts);
  const std::vector<std::string_view> sources(docs.size(), "notes");
  ingest::settle_passage_ids(docs, sources, store.view());
  std::vector<Strings> out;
  for (const Ingested& doc : docs) {
    Strings ids;
    for (std::size_t r = 0; r < doc.atfs.size(); ++r) {
      const Atf& a = doc.atfs[r];
      ids.push_back(a.id);
      if (r < doc.atfs.size() - doc.passages) continue;
      const std::string& text = doc.texts.at(a.id);
      EXPECT_EQ(ingest::passage_id(ingest::passage_base("notes"), text), kNatural);
      EXPECT_EQ(a.data_connections.front(), text == kSigma ? "54901" : "83249") << a.id;
    }
    out.push_back(std::move(ids));
  }
  return out;
}

TEST(PassageIds, APassageReplacesNoRecordButItself) {
  const std::string x = kNatural;
  const std::string x2 = x + "_2";
  const std::string x3 = x + "_3";
  const std::string atf_x = "# Mine [ID: " + x + "]\n**Action:** Mine";
  const std::pair<Format, std::string> sigma = {Format::Text, kSigma};
  const std::pair<Format, std::string> rho = {Format::Text, kRho};
  const std::pair<Format, std::string> both = {Format::Text, std::string(kSigma) + "\n\n" + kRho};
  const struct {
    std::string name;
    std::vector<StoredRecord> stored;
    Documents docs;
    std::vector<Strings> want;
  } cases[] = {
      // Across the batch and the store.
      {"no collision: ids as read", {}, {sigma}, {{x}}},
      {"a later document of the batch", {}, {sigma, rho}, {{x}, {x2}}},
      {"the same text twice in a batch keeps one id", {}, {rho, rho}, {{x}, {x}}},
      {"a stored passage holds the natural id", {{x, "Passage", kSigma}}, {rho}, {{x2}}},
      {"re-ingesting a stored text finds its id",
       {{x, "Passage", kSigma}, {x2, "Passage", kRho}},
       {rho},
       {{x2}}},
      {"re-ingesting the first text too",
       {{x, "Passage", kSigma}, {x2, "Passage", kRho}},
       {sigma},
       {{x}}},
      {"a document may swap the ids it read", {{x, "Passage", kRho}}, {both}, {{x2, x}}},
      {"a free suffix further on",
       {{x, "Passage", kSigma}, {x2, "Passage", "Other text."}},
       {rho},
       {{x3}}},
      {"the batch takes precedence over the store",
       {{x, "Passage", kRho}},
       {sigma, sigma, rho},
       {{x2}, {x2}, {x}}},
      // A text stored under one of its ids stays there.
      {"stored under a numbered id, the plain id free", {{x2, "Passage", kRho}}, {rho}, {{x2}}},
      {"stored further on, past free ids", {{x3, "Passage", kRho}}, {rho}, {{x3}}},
      {"stored twice: the first of its ids",
       {{x, "Passage", kRho}, {x2, "Passage", kRho}},
       {rho},
       {{x}}},
      {"stored in place", {{x, "Passage", kSigma}}, {sigma}, {{x}}},
      {"stored beside a record that took the plain id",
       {{x, "Mine", "Mine"}, {x2, "Passage", kRho}},
       {rho},
       {{x2}}},
      {"a new text beside them", {{x, "Mine", "Mine"}, {x2, "Passage", kRho}}, {sigma}, {{x3}}},
      // Any record with another text holds its id.
      {"an ATF record", {{x, "Mine", "Mine"}}, {sigma}, {{x2}}},
      {"a record with the passage's text that is no passage",
       {{x, "Mine", kSigma}},
       {sigma},
       {{x2}}},
      // ...and so does a record that only calls itself a passage.
      {"a record written with the action Passage and the passage's text",
       {{x, "Passage", kSigma, true}},
       {sigma},
       {{x2}}},
      {"a record without a text", {{x, "Mine", nullptr}}, {sigma}, {{x2}}},
      {"a passage record without its text", {{x, "Passage", nullptr}}, {sigma}, {{x2}}},
      {"a text without a record holds nothing", {{x, "", "Other text."}}, {sigma}, {{x}}},
      // In the batch, as if its documents came one after another.
      {"an ATF document first", {}, {{Format::Atf, atf_x}, sigma}, {{x}, {x2}}},
      {"after a document that stepped around its own record",
       {},
       {{Format::Auto, std::string(kSigma) + "\n\n" + atf_x}, sigma},
       {{x, x2}, {x2}}},
      {"after a record that replaced the passage",
       {},
       {rho, {Format::Atf, atf_x}, rho},
       {{x}, {x}, {x2}}},
      {"the same text in two documents", {{x, "Passage", kSigma}}, {rho, rho}, {{x2}, {x2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(settled_against(c.stored, c.docs), c.want);
  }
}

TEST(PassageIds, OnlyThePlainTextReadersRecordsAreSettled) {
  // "s_666bdc63" is the natural id of the text "Passage" under the source "s",
  // and the ATF record below has that text and that action; it is still the
  // ATF reader's record, and keeps the id it is written with whatever the
  // store holds there. So does an entity-tag record.
  ASSERT_EQ(ingest::passage_id(ingest::passage_base("s"), "Passage"), "s_666bdc63");
  const Documents texts = {{Format::Atf, "## second [ID: s_666bdc63]\n**Action:** Passage"},
                           {Format::EntityTags, "(Function s_666bdc63) x"}};
  for (const StoredRecord& held : {StoredRecord{"s_666bdc63", "x", "x"},
                                   StoredRecord{"s_666bdc63", "Passage", "Other text."}}) {
    SCOPED_TRACE(held.action);
    const Store store({held});
    std::vector<Ingested> docs;
    for (const auto& [format, text] : texts) docs.push_back(ingest::ingest(text, format, "s"));
    const std::vector<Ingested> before = docs;
    const std::vector<std::string_view> sources(docs.size(), "s");
    ingest::settle_passage_ids(docs, sources, store.view());
    for (std::size_t d = 0; d < docs.size(); ++d) {
      EXPECT_EQ(docs[d].atfs, before[d].atfs);
      EXPECT_EQ(docs[d].texts, before[d].texts);
    }
  }
}

// The ids of a family of `count` passages: `natural`, then "_2", "_3"...
Strings family(const std::string& natural, std::size_t count) {
  Strings out;
  for (std::size_t k = 1; k <= count; ++k) out.push_back(ingest::passage_id_candidate(natural, k));
  return out;
}

Strings ids(const Ingested& doc) {
  Strings out;
  for (const Atf& a : doc.atfs) out.push_back(a.id);
  return out;
}

TEST(PassageIds, AFamilyOfThousandsCostsAFewLookupsAPassage) {
  // 16 384 texts of one natural id, and one more kept aside.
  constexpr std::size_t kCount = 16384;
  Strings texts = colliding_texts(kCount + 1);
  const std::string more = texts.back();
  texts.pop_back();
  const std::string natural = ingest::passage_id(ingest::passage_base("notes"), texts.front());
  ASSERT_EQ(ingest::passage_id(ingest::passage_base("notes"), more), natural);
  std::string all;
  for (const std::string& t : texts) all += t + "\n\n";

  // Into an empty store: the family in text order.
  std::vector<Ingested> first = read({{Format::Text, all}});
  EXPECT_EQ(ids(first[0]), family(natural, kCount));
  const std::vector<std::string_view> one_source = {"notes"};
  const std::size_t first_work = ingest::settle_passage_ids(first, one_source, Store({}).view());
  EXPECT_EQ(ids(first[0]), family(natural, kCount));
  EXPECT_LE(first_work, 2 * kCount);

  // Against a store that holds them all, a document of the same texts the
  // other way round, and one with the new text after them: each text comes
  // back to its id, and the new one takes the next free id.
  Store store({});
  store.atfs = first[0].atfs;
  for (const auto& [id, text] : first[0].texts) store.texts.emplace(id, text);
  std::string reversed;
  for (auto t = texts.rbegin(); t != texts.rend(); ++t) reversed += *t + "\n\n";
  std::vector<Ingested> again = read({{Format::Text, reversed}, {Format::Text, all + more}});
  const std::vector<std::string_view> two_sources = {"notes", "notes"};
  const std::size_t again_work = ingest::settle_passage_ids(again, two_sources, store.view());
  Strings backwards = family(natural, kCount);
  std::reverse(backwards.begin(), backwards.end());
  EXPECT_EQ(ids(again[0]), backwards);
  const Strings with_more = family(natural, kCount + 1);
  EXPECT_EQ(ids(again[1]), with_more);
  EXPECT_EQ(again[1].texts.at(with_more.back()), more);
  EXPECT_LE(again_work, 4 * kCount);
}

}  // namespace
}  // namespace kelavant
