// The scan of one run: every included location's items, one CSV line each,
// into the batch file "<ExeDir>Batch/<merchant>.csv.partial", renamed to
// "<merchant>.csv" once every location is read; then transmission, archive
// and pruning. A scan that fails or is stopped part-way archives its
// partial batch apart, transmits nothing and saves no timestamp.
#include "dVarnelRPro9ConnectorLogic.h"

#include "uHVCodePage.h"
#include "uHVFileNames.h"
#include "uHVGeneral.h"
#include "uHVLogging.h"
#include "uHVSafeFile.h"
#include "uHVNotifySupport.h"
#include "uVarnelDataset.h"
#include "uVarnelRPro9ConnectorCommon.h"
#include "uVarnelRPro9ConnectorSQLs.h"

#include <QCoreApplication>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <filesystem>

namespace {

const char *const ScanArea = "Connector.ScanInventory";
const char *const ReadArea = "Connector.ReadInOHQuantities";
// A power of two.
constexpr int EventsEveryRows = 1024;

std::string Quoted(const std::string &text) { return "\"" + text + "\""; }

// The three counters of a location or of the whole scan.
void LogCounters(int processed, int skipped, int zero) {
    LogMessage(5, "     Processed..." + std::to_string(processed), LogTagInfo, ScanArea);
    LogMessage(5, "     Skipped....." + std::to_string(skipped), LogTagInfo, ScanArea);
    LogMessage(5, "     Zero qty...." + std::to_string(zero), LogTagInfo, ScanArea);
}

// A field value as a number; a value that is not one raises.
double ToDouble(const QVariant &value) {
    bool ok = false;
    const double number = value.toDouble(&ok);
    if (!ok)
        throw EConvertError("Could not convert variant of type (" +
                            std::string(value.typeName() ? value.typeName() : "unknown") +
                            ") into type (Double)");
    return number;
}

std::string TwoDecimals(double value) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", value);
    return text;
}

// "%12.0f" with halves rounded up, blanks trimmed.
std::string QuantityText(double value) {
    const double whole = std::round(value); // value >= 0: halves go up
    // A whole number that a long long holds exactly prints as its digits,
    // as printf would print it; -0, NaN, infinities and larger numbers are
    // left to printf.
    if (whole >= -9.0e15 && whole <= 9.0e15 && !(whole == 0 && std::signbit(whole))) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits,
                                       static_cast<long long>(whole)).ptr;
        return std::string(digits, end);
    }
    char text[64];
    std::snprintf(text, sizeof text, "%12.0f", whole);
    return Trim(text);
}

// A text column of the current row: 7-bit text straight from the dataset,
// anything else as the dataset's QVariant.
class TTextField {
public:
    void Read(const TVarnelDataset &AQry, int AIndex) {
        FDirect = AQry.FieldText7Bit(AIndex, FText);
        FValue = FDirect ? QVariant() : AQry.FieldByIndex(AIndex);
    }
    bool IsNull() const { return !FDirect && FValue.isNull(); }
    // VarToText of the value.
    std::string Text() {
        return FDirect ? DatabaseText(std::move(FText)) : VarToText(FValue, false, 0, 0);
    }

private:
    bool FDirect = false;
    std::string FText;
    QVariant FValue;
};

// Decimal integer, or nullopt (no sign allowed beyond a leading minus, no
// blanks), as the location parts are read.
std::optional<int> LocationNumber(const std::string &text) { return TryStrToInt(text); }

// Renames `from` to `to` (replacing what stands there, a link itself and
// never its target); raises EInOutError naming both.
void RenameOrRaise(const std::string &from, const std::string &to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        throw EInOutError("Cannot rename \"" + from + "\" to \"" + to + "\". " +
                          SysErrorMessage(errno));
}

// The ASCII control characters: C0 and DEL.
bool IsAsciiControl(char c) { return static_cast<unsigned char>(c) < 0x20 || c == '\x7f'; }

} // namespace

// Trimming treats every character up to the blank as space, so blanking
// the control characters after it gives what blanking them before would.
std::string TdlgConnectorLogic::CleanDescription(const std::string &AText) {
    std::string result;
    result.reserve(AText.size());
    for (const char c : AText)
        if (IsAsciiControl(c))
            result += ' ';
        else if (c != '"' && c != '\'' && c != ',')
            result += c;
    return result;
}

bool TdlgConnectorLogic::UpcFitsBatch(const std::string &AUpc) {
    for (const char c : AUpc)
        if (IsAsciiControl(c) || c == ',' || c == '"')
            return false;
    return true;
}

void TdlgConnectorLogic::CloseStream(std::unique_ptr<TAnsiTextStream> &AStream) {
    std::unique_ptr<TAnsiTextStream> stream = std::move(AStream);
    stream.reset();
}

std::string TdlgConnectorLogic::OpenStream(const std::string &AFilename,
                                           std::unique_ptr<TAnsiTextStream> &AStream) {
    AStream.reset();
    const std::string name = FileNameStem(AFilename);
    if (name.empty())
        return std::string();
    const std::string path = JoinPath({ExeDir(), "Batch", name + ".csv"});
    const std::string partial = PartialBatchPath(path);
    // Runs never overlap (the run lock), so a partial batch found here is
    // what a run that was killed or failed to archive left behind.
    if (const std::optional<TSafeStat> left = StatSafely(partial); left && left->Regular) {
        LogMessage(0, "The partial batch \"" + partial + "\" of an earlier run is archived as failed.",
                   LogTagWarning, "");
        ArchiveFailedBatch(partial, FBackupPath);
    }
    LogMessage(1, "Creating output stream on \"" + partial + "\"...", LogTagInfo, "");
    // Created anew: whatever stands at the name (an old batch, a planted
    // link) is removed, never written through. The batch gets its own name
    // only once the scan is complete.
    AStream = std::make_unique<TAnsiTextStream>(
        std::make_unique<TFileStream>(partial, TFileMode::fmCreateNew));
    return path;
}

std::string TdlgConnectorLogic::PartialBatchPath(const std::string &APath) {
    return APath + PartialBatchSuffix;
}

void TdlgConnectorLogic::ScanInventory() {
    LogMessage(5, "BEGIN", LogTagEnter, ScanArea);
    TConnectorSettings &s = ConnectorSettings;
    std::string step;
    std::string path;
    std::unique_ptr<TAnsiTextStream> stream;
    FLastBatchPath.clear();
    FLastBatchDelivered = false;
    FLastTransmitError.clear();
    FLastUploadStopped = false;
    // A partial batch is archived apart from the whole ones (under its
    // temporary name: a whole batch has been renamed already).
    const auto closeAndArchive = [&](bool whole) {
        CloseStream(stream);
        if (!whole) {
            ArchiveFailedBatch(PartialBatchPath(path), FBackupPath);
            return;
        }
        RenameBatchfile(path, FBackupPath);
        PruneBackups(std::filesystem::path(path).stem().string());
    };
    // Set once every location was read: from then on the batch is whole,
    // whatever fails after (a stop during its upload included).
    bool whole = false;
    try {
        if (s.IncludedLocations.empty()) {
            LogMessage(0, "No client IDs were found.  The system hasn't been properly configured.",
                       LogTagWarning, ScanArea);
            LogMessage(9, "END", LogTagExit, ScanArea);
            return;
        }
        // Saved as the last query only when the scan is whole.
        const TDateTime scanStarted = Now();
        FAbort = false;
        step = "opening stream";
        path = OpenStream(s.MerchantID, stream);
        if (path.empty()) {
            LogMessage(0, "After attempting to open stream, the path to the file was empty",
                       LogTagWarning, ScanArea);
        } else if (!stream) {
            LogMessage(0, "Stream was NIL after call to OpenStream", LogTagWarning, ScanArea);
        } else if (!stream->Stream()) {
            LogMessage(0, "Wrapped stream was NIL after call to OpenStream", LogTagWarning,
                       ScanArea);
        } else {
            try {
                int totalProcessed = 0, totalSkipped = 0, totalZero = 0;
                for (std::size_t slot = 0;
                     !FAbort && !FClosing && slot < s.IncludedLocations.size(); ++slot) {
                    step = "pulling client ID";
                    const std::string &entry = s.IncludedLocations[slot];
                    const auto eq = entry.find('=');
                    const std::string name = eq == std::string::npos ? "" : entry.substr(0, eq);
                    const std::string value = eq == std::string::npos ? "" : entry.substr(eq + 1);
                    const std::string slotText = std::to_string(slot);
                    if (value.empty()) {
                        LogMessage(9, "Skipping blank inventory found in slot #" + slotText,
                                   LogTagInfo, ScanArea);
                        continue;
                    }
                    if (value != "Y") {
                        LogMessage(9,
                                   "Inventory for location " + Quoted(name) +
                                       " not included in export",
                                   LogTagInfo, ScanArea);
                        continue;
                    }
                    LogMessage(5, "Starting processing on location " + Quoted(name), LogTagInfo,
                               ScanArea);
                    step = "parsing location";
                    const auto dot = name.find('.');
                    // The dot must have a subsidiary before it and a store after it.
                    if (dot == std::string::npos || dot < 1 || dot + 1 >= name.size()) {
                        LogMessage(0,
                                   "Invalid location " + Quoted(name) + " in slot #" + slotText +
                                       "; skipped.",
                                   LogTagError, ScanArea);
                        continue;
                    }
                    const std::string sbs = name.substr(0, dot);
                    const std::string store = name.substr(dot + 1);
                    LogMessage(5, "     Subsidiary..[" + sbs + "]", LogTagInfo, ScanArea);
                    LogMessage(5, "     Store.......[" + store + "]", LogTagInfo, ScanArea);
                    LogMessage(9, "     Opening query on inventory table...", LogTagInfo,
                               ScanArea);
                    FTitle = "Processing subsidiary " + sbs + ", store " + store;
                    step = "calling OpenQueryOnInventory";
                    NoteRunStep("running the inventory statement for location " + name);
                    std::unique_ptr<TVarnelDataset> query =
                        OpenQueryOnInventory(*RProConnection(), LocationNumber(sbs).value_or(-1),
                                             LocationNumber(store).value_or(1), 0);
                    if (FAbort) {
                        LogMessage(1, "Aborting scan in progress", LogTagInfo, ScanArea);
                    } else if (FClosing) {
                        LogMessage(1, "Stopping scan in progress in order to close app",
                                   LogTagInfo, ScanArea);
                    } else if (query->IsEmpty()) {
                        LogMessage(5, "     No inventory found for that subsidiary and store.",
                                   LogTagInfo, ScanArea);
                        NoteLocationCounts(LocationNumber(sbs).value_or(-1),
                                           LocationNumber(store).value_or(-1), 0, 0, 0);
                    } else {
                        step = "calling ReadInOHQuantities";
                        NoteRunStep("reading the rows of location " + name);
                        LogMessage(5,
                                   "Starting read of on-hand quantities for " +
                                       std::to_string(query->RecordCount()) +
                                       " inventory items...",
                                   LogTagInfo, ScanArea);
                        const auto sbsNo = LocationNumber(sbs);
                        const auto storeNo = LocationNumber(store);
                        if (!sbsNo || !storeNo)
                            throw EConvertError("'" + (sbsNo ? store : sbs) +
                                                "' is not a valid integer value");
                        int processed = 0, skipped = 0, zero = 0;
                        ReadInOHQuantities(*sbsNo, *storeNo, *query, *stream, processed, skipped,
                                           zero);
                        LogMessage(9, "Returning from read of on-hand quantities", LogTagInfo,
                                   ScanArea);
                        LogCounters(processed, skipped, zero);
                        NoteLocationCounts(*sbsNo, *storeNo, processed, skipped, zero);
                        totalProcessed += processed;
                        totalSkipped += skipped;
                        totalZero += zero;
                        if (FAbort)
                            LogMessage(1, "Aborting write of data to batch file", LogTagInfo,
                                       ScanArea);
                        else if (FClosing)
                            LogMessage(1,
                                       "Stopping write of data to batch file in order to close app",
                                       LogTagInfo, ScanArea);
                    }
                }
                if (!FAbort && !FClosing) {
                    // Complete: written out, then under the batch's own name,
                    // the only name Push Last and the transmission take.
                    step = "naming the batch";
                    if (auto *file = dynamic_cast<TFileStream *>(stream->Stream()))
                        file->FlushBuffer();
                    RenameOrRaise(PartialBatchPath(path), path);
                    whole = true;
                    const std::string rule(58, '=');
                    LogMessage(5, rule, LogTagInfo, ScanArea);
                    LogMessage(5, "Total results of processing data extraction:", LogTagInfo,
                               ScanArea);
                    LogCounters(totalProcessed, totalSkipped, totalZero);
                    LogMessage(5, rule, LogTagInfo, ScanArea);
                    CheckSuddenDrop(totalProcessed);
                    if (totalProcessed < 100) {
                        TSupportNotifier notifier(ProgramFileVersion);
                        notifier.Info(SupportClientID(), 1,
                                      "The number of processed records was " +
                                          std::to_string(totalProcessed),
                                      ScanArea);
                        if (s.RestartOnMissingData) {
                            LogMessage(0, "Database issues detected; restarting service in 10 seconds...",
                                       LogTagError, ScanArea);
                            for (int i = 0; i < 10; ++i) {
                                ConnectorSleep(1000);
                                QCoreApplication::processEvents();
                            }
                            // The batch stays where it is, whole.
                            CloseStream(stream);
                            RecordRun("too few records; the service restarts without sending "
                                      "the batch");
                            ExitConnectorProcess(1);
                        }
                    }
                    step = "calling TransmitBatch";
                    LogMessage(5, "Starting transmission of batch file.", LogTagInfo, ScanArea);
                    FLastBatchPath = path;
                    TransmitBatch(path, *stream);
                    step = "calling SavingConfig";
                    LogMessage(5, "Updating configuration with last transmission timestamp.",
                               LogTagInfo, ScanArea);
                    s.LastQuery = scanStarted;
                    SaveServiceFields();
                }
            } catch (...) {
                // The batch is closed and archived all the same; the step
                // keeps naming what failed.
                closeAndArchive(whole);
                throw;
            }
        }
        step = "calling CloseStream";
        if (!path.empty())
            closeAndArchive(whole || (!FAbort && !FClosing));
        LogMessage(9, "Processing completed.", LogTagInfo, ScanArea);
        LogMessage(9, "END", LogTagExit, ScanArea);
    } catch (const std::exception &e) {
        LogException(e, std::string(ScanArea) + " while " + step);
        throw;
    }
}

void TdlgConnectorLogic::ReadInOHQuantities(int ASbsNo, int AStoreNo, TVarnelDataset &AInvQry,
                                            TAnsiTextStream &AStream, int &AProcessed,
                                            int &ASkipped, int &AZero) {
    LogMessage(9, "BEGIN", LogTagEnter, ReadArea);
    AProcessed = ASkipped = AZero = 0;
    const bool debug = ConnectorSettings.DebugMode;
    const char *step = "";
    const auto setStep = [&](const char *text) {
        step = text;
        if (debug)
            LogMessage(9, text, LogTagInfo, ReadArea);
    };
    const auto trace = [&](const std::string &text) {
        if (debug)
            LogMessage(9, text, LogTagInfo, ReadArea);
    };
    try {
        setStep("getting record count");
        FRowsToProcess = AInvQry.RecordCount();
        FCurrentRow = 0;
        step = "starting loop";
        LogMessage(9, step, LogTagInfo, ReadArea);
        const int fSid = AInvQry.FieldIndex("item_sid");
        const int fStoreCode = AInvQry.FieldIndex("store_code");
        const int fUpc = AInvQry.FieldIndex("upc");
        const int fLocalUpc = AInvQry.FieldIndex("local_upc");
        const int fOhQty = AInvQry.FieldIndex("ohqty");
        const int fCommitted = AInvQry.FieldIndex("committedqty");
        const int fAvail = AInvQry.FieldIndex("availqty");
        const int fDesc1 = AInvQry.FieldIndex("desc1");
        const int fDesc2 = AInvQry.FieldIndex("desc2");
        for (const auto &[index, name] :
             {std::pair{fSid, "item_sid"}, {fStoreCode, "store_code"}, {fUpc, "upc"},
              {fLocalUpc, "local_upc"}, {fOhQty, "ohqty"}, {fCommitted, "committedqty"},
              {fAvail, "availqty"}, {fDesc1, "desc1"}, {fDesc2, "desc2"}})
            if (index < 0)
                throw EConvertError(std::string("Field '") + name + "' not found");
        const std::string code = LPad(std::to_string(ASbsNo), 3, '0') +
                                 LPad(std::to_string(AStoreNo), 3, '0');
        LogMessage(2, "Using \"" + code + "\" as the location code", LogTagInfo, ReadArea);
        // The batch line, its buffer kept from row to row, and the text
        // columns read.
        std::string line;
        TTextField vUpc, vLocal, vDesc;
        while (!FAbort && !FClosing && !AInvQry.Eof()) {
            ++FCurrentRow;
            try {
                std::string upc, localUpc, storeCode, desc1, desc2;
                double ohQty = 0, committed = 0, avail = 0;
                // Only the debug trace shows the item's number.
            const auto sid = [&] { return AInvQry.FieldByIndex(fSid).toString().toStdString(); };
                // A number column: its value unless it is null; anything
                // but a number raises.
                const auto number = [&](int index, const char *converting, double &value) {
                    if (double n = 0; AInvQry.FieldNumber(index, n)) {
                        setStep(converting);
                        value = n;
                    } else if (const QVariant v = AInvQry.FieldByIndex(index); !v.isNull()) {
                        setStep(converting);
                        value = ToDouble(v);
                    }
                };
                setStep("pulling upc");
                vUpc.Read(AInvQry, fUpc);
                setStep("pulling local upc");
                vLocal.Read(AInvQry, fLocalUpc);
                if (!vUpc.IsNull()) {
                    setStep("converting upc var to string");
                    upc = Trim(vUpc.Text());
                }
                if (!vLocal.IsNull()) {
                    setStep("converting local upc var to string");
                    localUpc = Trim(vLocal.Text());
                }
                if (vUpc.IsNull() && vLocal.IsNull()) {
                    ++ASkipped;
                    if (debug)
                        trace("Item SID: " + sid() + ": Both UPC and Local_UPC are null, skipping record");
                    AInvQry.Next();
                    continue;
                }
                setStep("pulling store code");
                // Only the debug trace shows the store code.
                if (debug) {
                    if (const QVariant v = AInvQry.FieldByIndex(fStoreCode); !v.isNull()) {
                        setStep("converting store code to string");
                        storeCode = v.toString().toStdString();
                    }
                }
                setStep("pulling inventory on-hand qty");
                number(fOhQty, "converting qty var to float", ohQty);
                setStep("pulling committed quantity");
                number(fCommitted, "converting qty var to float", committed);
                setStep("pulling available quantity");
                number(fAvail, "converting availqty var to float", avail);
                setStep("pulling description1");
                if (vDesc.Read(AInvQry, fDesc1); !vDesc.IsNull()) {
                    setStep("converting desc1 var to string");
                    desc1 = CleanDescription(Trim(vDesc.Text()));
                }
                setStep("pulling description2");
                if (vDesc.Read(AInvQry, fDesc2); !vDesc.IsNull()) {
                    setStep("converting desc2 var to string");
                    desc2 = CleanDescription(Trim(vDesc.Text()));
                }
                if (debug) {
                    trace("record #" + std::to_string(FCurrentRow));
                    trace("     upc........" + upc);
                    trace("     lcl........" + localUpc);
                    trace("     storecode.." + Quoted(storeCode));
                    trace("     qty........" + TwoDecimals(ohQty));
                    trace("     committed.." + TwoDecimals(committed));
                    trace("     availqty..." + TwoDecimals(avail));
                    trace("     desc1......" + Quoted(desc1));
                    trace("     desc2......" + Quoted(desc2));
                }
                if (upc.empty()) {
                    upc = Trim(localUpc);
                    trace("     upc empty, setting to local_upc");
                    if (upc.empty()) {
                        ++ASkipped;
                        trace("     No upc, skipping record");
                        AInvQry.Next();
                        continue;
                    }
                }
                // A comma, a quote or a line break would split the record.
                if (!UpcFitsBatch(upc)) {
                    ++ASkipped;
                    LogMessage(0,
                               "Item SID: " + sid() +
                                   ": the UPC holds a comma, a double quote or a control "
                                   "character; skipping record",
                               LogTagWarning, ReadArea);
                    AInvQry.Next();
                    continue;
                }
                trace("     Writing record...");
                ++AProcessed;
                if (avail < 0)
                    avail = 0;
                if (avail == 0)
                    ++AZero;
                step = "adding values for item to string builder";
                line.clear();
                line.append(code).append(1, ',').append(upc).append(1, ',');
                line.append(QuantityText(avail)).append(",\"");
                desc1.append(1, ' ').append(desc2);
                line.append(Trim(desc1)).append(1, '"');
                // A 7-bit line is the same in the code page.
                if (std::any_of(line.begin(), line.end(), [](char c) { return (c & 0x80) != 0; }))
                    AStream.WriteLn(Utf8ToAnsi(line));
                else
                    AStream.WriteLn(line);
                trace("     output: " + line);
            } catch (const std::exception &e) {
                LogException(e, std::string(ReadArea) + " at row " + std::to_string(FCurrentRow) +
                                    " while " + step + "; skipping extract");
                throw;
            }
            AInvQry.Next();
            // Now and then the thread's events are dispatched, so that a
            // stop request reaches a long scan.
            if ((FCurrentRow & (EventsEveryRows - 1)) == 0)
                QCoreApplication::processEvents();
        }
        if (FAbort)
            LogMessage(1, "Terminating on-hand scan -- process aborted.", LogTagInfo, ReadArea);
        else if (FClosing)
            LogMessage(1, "Terminating on-hand scan -- service is shutting down.", LogTagInfo,
                       ReadArea);
        else
            LogMessage(5, "On-hand scan completed.", LogTagInfo, ReadArea);
        LogMessage(9, "END", LogTagExit, ReadArea);
    } catch (const std::exception &e) {
        LogException(e, std::string(ReadArea) + " at row " + std::to_string(FCurrentRow) +
                            " while " + step);
        LogMessage(1,
                   "     Processed: " + std::to_string(AProcessed) + "; Skipped: " +
                       std::to_string(ASkipped) + "; Zero qty: " + std::to_string(AZero),
                   LogTagInfo, ReadArea);
        throw;
    }
}
