/*
 * Checks the parsers that turn tool output into Host records: nvidia-smi rows, ROCm CSV, AMD
 * memory cells and the CUDA version, plus the CSV reader itself. Inputs are literal strings, so no
 * GPU or tool is needed. Rows that can't be used are skipped, and it becomes an error when none is
 * left. Error messages are compared exactly in most of these tests, so rewording one means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include "hardware/csv.h"
#include "hardware/scan.h"

namespace korvanta::hardware {
namespace {

TEST(ParseNvidiaSMI, TwoIdenticalCardsRoundPerGPUAndTotalFromUnroundedSum) {
  auto h = ParseNvidiaSMI(
      "NVIDIA GeForce RTX 4090, 24564, 550.54.14\nNVIDIA GeForce RTX 4090, 24564, 550.54.14\n");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(h->GPUs.size(), 2u);
  EXPECT_EQ(h->GPUs[1], (GPUSpec{1, "NVIDIA GeForce RTX 4090", 24, "550.54.14"}));
  EXPECT_EQ(h->GPUCount, 2);
  EXPECT_EQ(h->GPUModel, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(h->VRAMGBPerGPU, 24);
  // 2 x 24564 / 1024 = 47.98, rounded to 48. Two cards already rounded to 24 also give 48, so this
  // data alone doesn't show which order is used; the 81559 MB pair in the Linux scan test does.
  EXPECT_EQ(h->TotalVRAMGB, 48);  // 47.98 before rounding
  EXPECT_EQ(h->DriverVersion, "550.54.14");
  EXPECT_EQ(h->GPUModelSummary, "2x NVIDIA GeForce RTX 4090 (24.00 GB VRAM)");
  // These two come from the machine running the test, so no exact value can be expected.
  EXPECT_GT(h->CPUCores, 0);
  EXPECT_FALSE(h->OS.empty());
}

TEST(ParseNvidiaSMI, SkippedRowsKeepTheirLinePositionAsIndex) {
  auto h = ParseNvidiaSMI(
      "A100, [N/A], 535\n"
      "broken row, 1\n"
      "\n"
      "H100 80GB HBM3, 81559, 535.104\n");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(h->GPUs.size(), 1u);
  // The index is the line number counted from 0, including the unusable rows and the blank line.
  // Renumbering the rows that are kept would give 0 and point at the wrong card.
  EXPECT_EQ(h->GPUs[0].Index, 3);
  EXPECT_EQ(h->GPUModel, "H100 80GB HBM3");
  EXPECT_EQ(h->VRAMGBPerGPU, 80);
  EXPECT_EQ(h->DriverVersion, "535.104");
}

TEST(ParseNvidiaSMI, NoUsableRowsIsAnError) {
  // "x, y, z" has the right number of fields but no number for the memory, so it is dropped like
  // the others.
  for (const char* text : {"", "  \n\n", "No devices were found", "x, y, z"}) {
    SCOPED_TRACE(text);
    auto h = ParseNvidiaSMI(text);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), "nvidia-smi returned no GPU rows");
  }
}

TEST(ParseAMDMemoryValue, ReadsGigabytesBytesAndUnits) {
  struct Case {
    const char* cell;
    // A unit decides if there is one. A bare number is read by its size: 64 and even 1000000000
    // stay gigabytes, while 68702699520 is taken as bytes, and 68702699520 / 2^30 = 63.98.
    double gb;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"68702699520", 63.98},
           {"64", 64},
           {" 16384 MB", 16},
           {"17163091968 bytes", 15.98},
           {"48, GB", 48},
           {"1000000000", 1e9},
           {"0", 0},
       }) {
    SCOPED_TRACE(c.cell);
    auto v = parseAMDMemoryValue(c.cell);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_DOUBLE_EQ(*v, c.gb);
  }
}

TEST(ParseAMDMemoryValue, RejectsEmptyAndNonNumericCells) {
  EXPECT_EQ(parseAMDMemoryValue("  ").error().message(), "empty memory value");
  auto bad = parseAMDMemoryValue("lots MB");
  ASSERT_FALSE(bad.has_value());
  // The message quotes the number part of the cell without its unit, so "MB" is not inside the
  // quotes.
  EXPECT_NE(bad.error().message().find("\"lots\""), std::string::npos);
}

TEST(ParseROCmSMICSV, ReadsProductAndMemoryColumnsAndDropsZeroRows) {
  auto h = ParseROCmSMICSV(
      "device,Card Series,Card Product,VRAM Total Memory (B)\n"
      "card0,Instinct,\"AMD Instinct MI210, rev 2\",68702699520\n"
      "card1,Instinct,AMD Instinct MI210,0\n"
      "card2,Instinct,AMD Instinct MI210,68702699520\n");
  ASSERT_TRUE(h.has_value()) << h.error().message();
  ASSERT_EQ(h->GPUs.size(), 2u);
  // Card Product is chosen although Card Series comes first, and the quoted comma stays inside the
  // name. This CSV has no driver column, so "ROCm" stands in for the version.
  EXPECT_EQ(h->GPUs[0], (GPUSpec{0, "AMD Instinct MI210, rev 2", 63.98, "ROCm"}));
  // card1 reports no memory and is dropped, but card2 keeps index 2.
  EXPECT_EQ(h->GPUs[1].Index, 2);
  EXPECT_EQ(h->GPUModel, "AMD Instinct MI210, rev 2");
  EXPECT_EQ(h->DriverVersion, "ROCm");
  // The sum of the rounded sizes, 63.98 + 63.98. The unrounded sum would be 127.97, so the order
  // of rounding differs from the NVIDIA parser.
  EXPECT_DOUBLE_EQ(h->TotalVRAMGB, 127.96);
}

TEST(ParseROCmSMICSV, ReportsStructuralProblems) {
  struct Case {
    const char* name;
    const char* text;
    const char* message;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"header only", "device,Card Product,VRAM\n", "rocm-smi returned no GPU rows"},
           {"missing column", "device,Card SKU\ncard0,x\n",
            "rocm-smi csv missing product or memory columns: [device Card SKU]"},
           {"ragged record", "device,Card Product,VRAM\ncard0,x\n",
            "record on line 2: wrong number of fields"},
           {"no accepted row", "device,Card Product,VRAM\ncard0,,64\ncard1,x,0\n",
            "rocm-smi returned no AMD GPU rows"},
       }) {
    SCOPED_TRACE(c.name);
    auto h = ParseROCmSMICSV(c.text);
    ASSERT_FALSE(h.has_value());
    EXPECT_EQ(h.error().message(), c.message);
  }
}

TEST(ParseCSV, HandlesQuotingLineEndingsAndBlankLines) {
  // A doubled quote stands for one quote, and a line break inside quotes belongs to the field. The
  // blank line yields no record, and the carriage return is not part of "d".
  auto recs = parseCSV("a,\"b,\"\"c\"\"\",d\r\n\n\"multi\nline\",,x\n");
  ASSERT_TRUE(recs.has_value()) << recs.error().message();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0], (CSVRecord{"a", "b,\"c\"", "d"}));
  EXPECT_EQ((*recs)[1], (CSVRecord{"multi\nline", "", "x"}));
}

TEST(ParseCSV, RejectsBadQuotes) {
  // In order: a quote left open, a quote inside an unquoted field, and text after a closing quote.
  for (const char* text : {"h\na,\"open\n", "a,b\"c\n", "\"x\"y,z\n"}) {
    SCOPED_TRACE(text);
    auto recs = parseCSV(text);
    ASSERT_FALSE(recs.has_value());
    EXPECT_TRUE(recs.error().message().find("\" in ") != std::string::npos)
        << recs.error().message();
  }
}

TEST(ParseCUDAVersion, ReadsTheHeaderOfPlainOutput) {
  EXPECT_EQ(parseCUDAVersion("| NVIDIA-SMI 550.54.14   Driver Version: 550.54.14   CUDA "
                             "Version: 12.4     |\n"),
            "12.4");
  // N/A is a valid header value and gives an empty version, not the text "N/A".
  EXPECT_EQ(parseCUDAVersion("| NVIDIA-SMI 580.65   Driver Version: 580.65   CUDA Version: N/A |"),
            "");
}

}  // namespace
}  // namespace korvanta::hardware
