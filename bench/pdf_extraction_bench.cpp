// PDF text extraction through the supervised worker process (a child of this
// program in its worker mode, run as the application runs it: the spare
// started ahead during the previous extraction, a fresh start for the first)
// beside Debian's pdftotext on the same files, in one run: a 300-page text
// PDF made by ghostscript's ps2pdf and a Chinese PDF made by LibreOffice.
// Both sides include a process; pdftotext's start is in its time. Run by hand; needs ps2pdf, soffice
// and pdftotext. docs/benchmarks.md records the figures.

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "desktop/source_ingest/pdf_extraction.h"
#include "desktop/source_ingest/pdf_worker.h"

namespace {

namespace fs = std::filesystem;

fs::path g_directory;

fs::path made_pdf(const std::string& name) { return g_directory / (name + ".pdf"); }

void make_inputs() {
  std::string pattern = (fs::temp_directory_path() / "orvo-pdf-bench-XXXXXX").string();
  g_directory = ::mkdtemp(pattern.data());
  std::ofstream ps(g_directory / "text.ps");
  ps << "%!PS\n/Helvetica findfont 10 scalefont setfont\n";
  for (int page = 1; page <= 300; ++page) {
    for (int line = 0; line < 50; ++line)
      ps << "60 " << 760 - 14 * line << " moveto (Page " << page << " line " << line
         << ": the quick brown fox jumps over the lazy dog again and again.) show\n";
    ps << "showpage\n";
  }
  ps.close();
  const std::string dir = g_directory.string();
  (void)std::system(("ps2pdf " + dir + "/text.ps " + dir + "/text.pdf").c_str());
  std::ofstream html(g_directory / "chinese.html");
  html << "<html><head><meta charset='utf-8'></head><body>";
  for (int i = 0; i < 400; ++i)
    html << "<p>第" << i
         << "段：资料导入以后，解析命令读取文件并提取文本，然后切分为多个片段以便检索与引用。</p>";
  html << "</body></html>";
  html.close();
  (void)std::system(("soffice -env:UserInstallation=file://" + dir +
                     "/lo --headless --convert-to pdf --outdir " + dir + " " + dir +
                     "/chinese.html >/dev/null 2>&1")
                        .c_str());
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

void BM_WorkerExtraction(benchmark::State& state, const char* name) {
  const std::string pdf = read_all(made_pdf(name));
  if (pdf.empty()) return state.SkipWithError("input PDF missing");
  for (auto _ : state) {
    auto chunks = orvo::desktop::source_ingest::extract_pdf(pdf);
    if (!chunks) return state.SkipWithError(chunks.error().display_text().c_str());
    benchmark::DoNotOptimize(chunks);
  }
}

void BM_Pdftotext(benchmark::State& state, const char* name) {
  const std::string command = "pdftotext -q " + made_pdf(name).string() + " /dev/null";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) return state.SkipWithError("pdftotext failed");
  }
}

BENCHMARK_CAPTURE(BM_WorkerExtraction, text_300_pages, "text")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pdftotext, text_300_pages, "text")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_WorkerExtraction, chinese, "chinese")->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Pdftotext, chinese, "chinese")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The worker processes this benchmark starts are this program.
  if (argc > 1 && std::strcmp(argv[1], "--orvo-plen-internal-pdf-worker-v1") == 0)
    return orvo::desktop::source_ingest::run_pdf_worker();
  make_inputs();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  fs::remove_all(g_directory);
  return 0;
}
