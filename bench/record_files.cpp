// Record files of 100,000 job-like records: read with JovalinFileIterator
// from the long form and from a JSON list, and written with
// JovalinFileWriter in both forms, record by record to a stream as a program
// writes them; beside them RapidJSON parsing the same JSON file and writing
// the same records one by one. Each run reports records per second
// (items_per_second).
#include <benchmark/benchmark.h>
#include <rapidjson/document.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "jovalin/expressions/jovalin.h"
#include "quarlo_utils/records/text/compat_jovalin_file_reader.h"
#include "quarlo_utils/records/text/compat_jovalin_file_writer.h"

namespace {

constexpr int kRecords = 100000;

const std::vector<std::unique_ptr<jovalin::Jovalin>>& Records() {
  static const auto records = [] {
    std::vector<std::unique_ptr<jovalin::Jovalin>> out;
    for (int i = 0; i < kRecords; ++i) {
      auto r = std::make_unique<jovalin::Jovalin>();
      r->InsertString("Owner", "user" + std::to_string(i % 17));
      r->InsertString("Cmd", "/home/user/bin/analyse_" + std::to_string(i));
      r->InsertString("Iwd", "/scratch/jobs/" + std::to_string(1000 + i));
      r->InsertInt64("ClusterId", 4711 + i);
      r->InsertInt64("ProcId", i % 10);
      r->InsertInt64("RequestMemory", 2048 + 64 * (i % 8));
      r->InsertInt64("ImageSize", 123456789LL + i);
      r->InsertReal("RemoteUserCpu", 12.5 * i + 0.125);
      r->PutBool("WantCheckpoint", i % 3 == 0);
      r->InsertExprText("Requirements",
                        "TARGET.Arch == \"X86_64\" && TARGET.Memory >= RequestMemory");
      out.push_back(std::move(r));
    }
    return out;
  }();
  return records;
}

std::string WriteAll(int form) {
  quarlo::JovalinFileWriter writer(form);
  std::string text;
  text.reserve(size_t{256} * kRecords);
  for (const auto& r : Records()) writer.appendRecord(*r, text);
  writer.appendFooter(text);
  return text;
}

const std::string& FileText(int form) {
  static const std::string long_text = WriteAll(quarlo::JOVALIN_FILE_LONG);
  static const std::string json_text = WriteAll(quarlo::JOVALIN_FILE_JSON);
  return form == quarlo::JOVALIN_FILE_LONG ? long_text : json_text;
}

void ReadFile(benchmark::State& state, int form) {
  const std::string& text = FileText(form);
  for (auto _ : state) {
    FILE* f = fmemopen(const_cast<char*>(text.data()), text.size(), "r");
    quarlo::JovalinFileIterator it;
    it.begin(f, true, quarlo::JOVALIN_FILE_AUTO);
    jovalin::Jovalin record;
    int64_t count = 0;
    while (it.next(record) > 0) ++count;
    if (count != kRecords) state.SkipWithError("wrong record count");
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_ReadLongForm(benchmark::State& state) { ReadFile(state, quarlo::JOVALIN_FILE_LONG); }
void BM_ReadJsonList(benchmark::State& state) { ReadFile(state, quarlo::JOVALIN_FILE_JSON); }

// The same reads in a process that has started a thread: from then on the C
// library takes a stream's lock on every call that reads it. Registered
// after every single-threaded read, which therefore runs before any thread.
void StartAThread() {
  static const bool started = [] {
    std::thread([] {}).join();
    return true;
  }();
  benchmark::DoNotOptimize(started);
}
void BM_ReadLongFormAfterAThread(benchmark::State& state) {
  StartAThread();
  ReadFile(state, quarlo::JOVALIN_FILE_LONG);
}
void BM_ReadJsonListAfterAThread(benchmark::State& state) {
  StartAThread();
  ReadFile(state, quarlo::JOVALIN_FILE_JSON);
}

// Each record through writeRecord to a stream, as a program writing a record
// file does. False when a record or the footer was not written.
bool WriteRecords(int form, FILE* out) {
  quarlo::JovalinFileWriter writer(form);
  for (const auto& r : Records()) {
    if (!writer.writeRecord(*r, out)) return false;
  }
  return writer.writeFooter(out) >= 0;
}

// Whether a writer gives a stream exactly the expected bytes: written to a
// temporary file and compared a chunk at a time, so that the check adds no
// copy of a whole file to the program's peak memory.
template <typename Write>
bool WritesExactly(Write write, const std::string& expected) {
  FILE* f = std::tmpfile();
  if (!f) return false;
  bool same = write(f) && std::fflush(f) == 0;
  if (same) {
    std::rewind(f);
    char chunk[65536];
    size_t at = 0;
    for (size_t n; same && (n = std::fread(chunk, 1, sizeof chunk, f)) > 0; at += n) {
      same = at + n <= expected.size() && std::memcmp(chunk, expected.data() + at, n) == 0;
    }
    same = same && at == expected.size();
  }
  std::fclose(f);
  return same;
}

// The stream goes to /dev/null so that only the writing counts; what it
// writes is first checked to be the file the readers read.
void WriteFile(benchmark::State& state, int form) {
  if (!WritesExactly([form](FILE* f) { return WriteRecords(form, f); }, FileText(form))) {
    state.SkipWithError("the records were not written whole");
    return;
  }
  FILE* sink = std::fopen("/dev/null", "w");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    if (!WriteRecords(form, sink)) state.SkipWithError("a record was not written");
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

void BM_WriteLongForm(benchmark::State& state) { WriteFile(state, quarlo::JOVALIN_FILE_LONG); }
void BM_WriteJsonList(benchmark::State& state) { WriteFile(state, quarlo::JOVALIN_FILE_JSON); }

void BM_RapidJsonParse(benchmark::State& state) {
  const std::string& text = FileText(quarlo::JOVALIN_FILE_JSON);
  for (auto _ : state) {
    rapidjson::Document doc;
    doc.Parse(text.c_str(), text.size());
    if (doc.HasParseError() || doc.Size() != kRecords) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
}

// One record, one document, written inside the list framing.
bool RapidJsonWriteRecord(const rapidjson::Value& record, bool first,
                          rapidjson::StringBuffer& buffer,
                          rapidjson::Writer<rapidjson::StringBuffer>& writer) {
  buffer.Clear();
  buffer.Put(first ? '[' : ',');
  buffer.Put('\n');
  writer.Reset(buffer);
  if (!record.Accept(writer)) return false;
  buffer.Put('\n');
  return true;
}

// RapidJSON writes the records of the JSON list the Jovalin writer wrote,
// one at a time to a stream. Each record's text is first checked to read
// back as the same record.
void BM_RapidJsonWrite(benchmark::State& state) {
  const std::string& text = FileText(quarlo::JOVALIN_FILE_JSON);
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsArray() || doc.Size() != kRecords) {
    state.SkipWithError("parse failed");
    return;
  }
  rapidjson::StringBuffer buffer;
  rapidjson::Writer<rapidjson::StringBuffer> writer;
  bool first = true;
  for (const auto& record : doc.GetArray()) {
    rapidjson::Document again;
    if (!RapidJsonWriteRecord(record, first, buffer, writer) ||
        again.Parse(buffer.GetString() + 2, buffer.GetSize() - 2).HasParseError() ||
        again != record) {
      state.SkipWithError("a record was not written whole");
      return;
    }
    first = false;
  }
  FILE* sink = std::fopen("/dev/null", "w");
  if (!sink) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  for (auto _ : state) {
    first = true;
    for (const auto& record : doc.GetArray()) {
      if (!RapidJsonWriteRecord(record, first, buffer, writer) ||
          std::fputs(buffer.GetString(), sink) < 0) {
        state.SkipWithError("a record was not written");
      }
      first = false;
    }
    std::fputs("]\n", sink);
  }
  std::fclose(sink);
  state.SetItemsProcessed(state.iterations() * kRecords);
}

}  // namespace

BENCHMARK(BM_ReadLongForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJsonList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonParse)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadLongFormAfterAThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadJsonListAfterAThread)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteLongForm)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteJsonList)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RapidJsonWrite)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
