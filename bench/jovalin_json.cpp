// Reading and writing the same records as JSON with the Jovalin library, with
// nlohmann::json and with RapidJSON, and reading their XML form with the
// Jovalin library and with libxml2. Each reader gets the records one at a
// time, as record files are read; each writer writes the records it read.
// After the runs a table gives MB/s per library and the Jovalin library's
// ratio to each of the others.
#include <benchmark/benchmark.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "jovalin/text_forms/json_parse.h"
#include "jovalin/text_forms/json_unparse.h"
#include "jovalin/text_forms/parser.h"
#include "jovalin/text_forms/xml_parse.h"
#include "jovalin/text_forms/xml_unparse.h"

namespace {

constexpr int kRecords = 200;
constexpr size_t kAttributes = 15;  // the attributes each record is made with

// Job-like records: names, numbers, reals, booleans, a list, a nested record
// and an expression (a marked string to the other libraries).
const std::vector<std::string>& RecordTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (int i = 0; i < kRecords; ++i) {
      jovalin::Jovalin r;
      r.InsertString("Owner", "user" + std::to_string(i % 17));
      r.InsertString("Cmd", "/home/user/bin/analyse_" + std::to_string(i));
      r.InsertString("Arguments", "--input data/part-" + std::to_string(i) + ".csv --fast");
      r.InsertString("Iwd", "/scratch/jobs/" + std::to_string(1000 + i));
      r.InsertInt64("ClusterId", 4711 + i);
      r.InsertInt64("ProcId", i % 10);
      r.InsertInt64("RequestMemory", 2048 + 64 * (i % 8));
      r.InsertInt64("ImageSize", 123456789LL + i);
      r.InsertReal("RemoteUserCpu", 12.5 * i + 0.125);
      r.InsertReal("QDate", 1700000000.0 + i);
      r.PutBool("WantCheckpoint", i % 3 == 0);
      r.PutBool("ExitBySignal", false);
      r.InsertExprText("Requirements",
                       "TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory");
      r.InsertExprText("TransferInput", "{ \"a.dat\", \"b.dat\", \"c.dat\" }");
      r.InsertExprText("Env", "[ PATH = \"/usr/bin\"; HOME = \"/home/user\"; LANG = \"C\" ]");
      std::string text;
      jovalin::JovalinJsonUnParser(true).Unparse(text, &r);
      out.push_back(text);
    }
    return out;
  }();
  return texts;
}

int64_t TotalBytes() {
  int64_t total = 0;
  for (const std::string& text : RecordTexts()) total += static_cast<int64_t>(text.size());
  return total;
}

// The same records in the XML form, one record element each.
const std::vector<std::string>& XmlTexts() {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    jovalin::JovalinJsonParser parser;
    for (const std::string& json : RecordTexts()) {
      std::unique_ptr<jovalin::Jovalin> r(parser.ParseRecordString(json, true));
      std::string text;
      jovalin::JovalinXMLUnParser().Unparse(text, r.get());
      out.push_back(text);
    }
    return out;
  }();
  return texts;
}

int64_t XmlBytes() {
  int64_t total = 0;
  for (const std::string& text : XmlTexts()) total += static_cast<int64_t>(text.size());
  return total;
}

// ---- the Jovalin library ----

// The number of attributes of each record read by the Jovalin library; empty
// when a record does not hold every attribute it was made with or does not
// write back the same JSON values (compared as nlohmann::json values, as a
// record keeps no order of its attributes).
std::vector<size_t> CheckedSizes() {
  std::vector<size_t> sizes;
  jovalin::JovalinJsonParser parser;
  for (const std::string& text : RecordTexts()) {
    std::unique_ptr<jovalin::Jovalin> r(parser.ParseRecordString(text, true));
    if (!r || r->size() != kAttributes) return {};
    std::string again;
    jovalin::JovalinJsonUnParser(true).Unparse(again, r.get());
    if (nlohmann::json::parse(again, nullptr, false) !=
        nlohmann::json::parse(text, nullptr, false)) {
      return {};
    }
    sizes.push_back(r->size());
  }
  return sizes;
}

void BM_Read_Jovalin(benchmark::State& state) {
  const auto& texts = RecordTexts();
  if (CheckedSizes().empty()) {
    state.SkipWithError("a record did not read back whole");
    return;
  }
  jovalin::JovalinJsonParser parser;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      std::unique_ptr<jovalin::Jovalin> r(parser.ParseRecordString(text, true));
      benchmark::DoNotOptimize(r.get());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Read_Jovalin);

void BM_Write_Jovalin(benchmark::State& state) {
  std::vector<std::unique_ptr<jovalin::Jovalin>> records;
  jovalin::JovalinJsonParser parser;
  for (const std::string& text : RecordTexts())
    records.emplace_back(parser.ParseRecordString(text));
  std::string out;
  for (auto _ : state) {
    for (const auto& r : records) {
      out.clear();
      jovalin::JovalinJsonUnParser(true).Unparse(out, r.get());
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Write_Jovalin);

void BM_ReadXml_Jovalin(benchmark::State& state) {
  const auto& texts = XmlTexts();
  jovalin::JovalinXMLParser parser;
  for (auto _ : state) {
    for (const std::string& text : texts) {
      std::unique_ptr<jovalin::Jovalin> r(parser.ParseRecordString(text));
      benchmark::DoNotOptimize(r.get());
    }
  }
  state.SetBytesProcessed(state.iterations() * XmlBytes());
}
BENCHMARK(BM_ReadXml_Jovalin);

// ---- libxml2: each record into a document tree, as a record reader would ----

void BM_ReadXml_Libxml2(benchmark::State& state) {
  const auto& texts = XmlTexts();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), nullptr, nullptr,
                                    XML_PARSE_NONET | XML_PARSE_NOBLANKS);
      benchmark::DoNotOptimize(doc);
      xmlFreeDoc(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * XmlBytes());
}
BENCHMARK(BM_ReadXml_Libxml2);

// ---- nlohmann::json ----

void BM_Read_Nlohmann(benchmark::State& state) {
  const auto& texts = RecordTexts();
  // Every record read with as many members as the Jovalin library reads.
  const std::vector<size_t> sizes = CheckedSizes();
  for (size_t i = 0; i < texts.size(); ++i) {
    const nlohmann::json doc = nlohmann::json::parse(texts[i], nullptr, false);
    if (sizes.size() != texts.size() || !doc.is_object() || doc.size() != sizes[i]) {
      state.SkipWithError("a record did not read whole");
      return;
    }
  }
  for (auto _ : state) {
    for (const std::string& text : texts) {
      nlohmann::json doc = nlohmann::json::parse(text);
      benchmark::DoNotOptimize(doc);
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Read_Nlohmann);

void BM_Write_Nlohmann(benchmark::State& state) {
  std::vector<nlohmann::json> docs;
  for (const std::string& text : RecordTexts()) docs.push_back(nlohmann::json::parse(text));
  for (auto _ : state) {
    for (const auto& doc : docs) {
      std::string out = doc.dump();
      benchmark::DoNotOptimize(out.data());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Write_Nlohmann);

// ---- RapidJSON ----

void BM_Read_RapidJSON(benchmark::State& state) {
  const auto& texts = RecordTexts();
  for (auto _ : state) {
    for (const std::string& text : texts) {
      rapidjson::Document doc;
      doc.Parse(text.c_str(), text.size());
      benchmark::DoNotOptimize(doc.HasParseError());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Read_RapidJSON);

void BM_Write_RapidJSON(benchmark::State& state) {
  std::vector<std::unique_ptr<rapidjson::Document>> docs;
  for (const std::string& text : RecordTexts()) {
    docs.emplace_back(new rapidjson::Document);
    docs.back()->Parse(text.c_str(), text.size());
  }
  for (auto _ : state) {
    for (const auto& doc : docs) {
      rapidjson::StringBuffer buffer;
      rapidjson::Writer<rapidjson::StringBuffer> writer(buffer);
      doc->Accept(writer);
      benchmark::DoNotOptimize(buffer.GetString());
    }
  }
  state.SetBytesProcessed(state.iterations() * TotalBytes());
}
BENCHMARK(BM_Write_RapidJSON);

// Keeps each run's throughput for the table printed at the end.
class ThroughputReporter : public benchmark::ConsoleReporter {
 public:
  ThroughputReporter() : ConsoleReporter(OO_None) {}
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type != Run::RT_Iteration) continue;
      auto it = run.counters.find("bytes_per_second");
      if (it != run.counters.end()) mbPerSec[run.benchmark_name()] = it->second.value / 1e6;
    }
  }
  std::map<std::string, double> mbPerSec;
};

void PrintTable(const std::map<std::string, double>& mb) {
  auto get = [&mb](const std::string& name) {
    auto it = mb.find(name);
    return it == mb.end() ? 0.0 : it->second;
  };
  std::printf("\n%-6s %12s %12s %12s %16s %16s\n", "", "Jovalin MB/s", "nlohmann", "RapidJSON",
              "Jovalin/nlohmann", "Jovalin/RapidJSON");
  for (const char* op : {"Read", "Write"}) {
    const double j = get(std::string("BM_") + op + "_Jovalin");
    const double n = get(std::string("BM_") + op + "_Nlohmann");
    const double r = get(std::string("BM_") + op + "_RapidJSON");
    std::printf("%-6s %12.1f %12.1f %12.1f %16.2f %16.2f\n", op, j, n, r, n > 0 ? j / n : 0.0,
                r > 0 ? j / r : 0.0);
  }
  const double jx = get("BM_ReadXml_Jovalin");
  const double lx = get("BM_ReadXml_Libxml2");
  std::printf("\n%-8s %12s %12s %16s\n", "", "Jovalin MB/s", "libxml2", "Jovalin/libxml2");
  std::printf("%-8s %12.1f %12.1f %16.2f\n", "ReadXML", jx, lx, lx > 0 ? jx / lx : 0.0);
  std::printf("(%d records, %lld bytes of JSON and %lld bytes of XML per pass)\n", kRecords,
              static_cast<long long>(TotalBytes()), static_cast<long long>(XmlBytes()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  ThroughputReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  PrintTable(reporter.mbPerSec);
  return 0;
}
