// The demo Retail Pro 9 database and the demo root around it.
//
// A demo root is a directory that holds everything the connector needs to
// find and open a Retail Pro database without Oracle:
//
//   <root>/rpro9.db
//       SQLite database with the Retail Pro tables the connector reads.
//   <root>/registry/HKEY_LOCAL_MACHINE.reg
//       Our registry store (point a program at it with SetRegistryRoot, or
//       the programs' switch -registryroot=<root>/registry). It holds:
//       SOFTWARE\ORACLE\KEY_OraClient11g_home1
//           ORACLE_HOME = <root>/oracle/OraClient11g_home1
//           ORACLE_BASE = <root>/oracle
//       SOFTWARE\HolvardSoftware\Varnel\Providers\OraOLEDB.Oracle
//           Backend = SQLite, Database = <root>/rpro9.db
//   <root>/oracle/OraClient11g_home1/NETWORK/ADMIN/tnsnames.ora
//       A commented file with two entries, RPROODS after the other one.
//
// With that root, GetSession (empty DBHostName) finds the home in the
// registry, the RPROODS descriptor in tnsnames.ora, and the provider
// registration that sends "OraOLEDB.Oracle" to the SQLite file.
//
// Data: subsidiaries 1..n with stores 1..m each (plus one inactive store
// per subsidiary), the local controller at subsidiary 1 store 1, items with
// 12-digit UPCs (a few blank or null, those carrying a local UPC),
// descriptions with commas, quotes and apostrophes, quantities from -5 to
// 60 with many zeros, open and cancelled sales orders of types 0 to 3 in
// every status, held and active transfer orders. Cancel dates lie in
// 2001-2010 (past) or 2090-2099 (future), so the same seed gives the same
// file bytes and the same quantities on any day.
//
// Not thread-safe (the registry root is process-wide); raises
// std::runtime_error on any failure.
#pragma once

#include <cstdint>
#include <string>

struct TDemoOptions {
    std::uint64_t Seed = 1;
    int Subsidiaries = 2;
    int Stores = 5;   // active stores per subsidiary
    int Items = 3000; // items per subsidiary
    // False builds invn_sbs without the column local_upc.
    bool LocalUPC = true;
    std::string SchemaVersion = "9.30";
    std::string BuildVersion = "9.30.2.187";
};

inline constexpr const char *DemoDatabaseName = "rpro9.db";
inline constexpr const char *DemoOracleHomeName = "OraClient11g_home1";
inline constexpr const char *DemoProviderName = "OraOLEDB.Oracle";

// Creates the empty Retail Pro tables in a new database file (replacing
// any), with or without invn_sbs.local_upc.
void CreateRProSchema(const std::string &AFile, bool ALocalUPC);

// Builds the whole database at AFile (written beside it, then renamed over
// it).
void GenerateDemoDatabase(const std::string &AFile, const TDemoOptions &AOptions);

// The registry keys and tnsnames.ora of a demo root for the database file
// ADatabase (which need not exist yet). Points the process's registry at
// <root>/registry.
void WriteDemoRegistration(const std::string &ARoot, const std::string &ADatabase);

// GenerateDemoDatabase into <root>/rpro9.db and WriteDemoRegistration.
void WriteDemoRoot(const std::string &ARoot, const TDemoOptions &AOptions);
