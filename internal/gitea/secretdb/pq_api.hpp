#pragma once
// Every libpq function this component calls, as one table.

#include <libpq-fe.h>

#include "internal/base/error.hpp"

namespace hovrel::secretdb {

#define HOVREL_PQ_FUNCS(X) \
  X(PQconnectStartParams)  \
  X(PQconnectPoll)         \
  X(PQsocket)              \
  X(PQstatus)              \
  X(PQerrorMessage)        \
  X(PQfinish)              \
  X(PQexec)                \
  X(PQprepare)             \
  X(PQexecPrepared)        \
  X(PQsendQueryPrepared)   \
  X(PQsetSingleRowMode)    \
  X(PQgetResult)           \
  X(PQresultStatus)        \
  X(PQresultErrorMessage)  \
  X(PQresultErrorField)    \
  X(PQclear)               \
  X(PQntuples)             \
  X(PQgetisnull)           \
  X(PQgetvalue)            \
  X(PQgetlength)           \
  X(PQcmdTuples)           \
  X(PQcmdStatus)           \
  X(PQgetCancel)           \
  X(PQfreeCancel)          \
  X(PQcancel)

struct PQAPI {
#define HOVREL_DECLARE_FUNC(name) decltype(&::name) name = nullptr;
  HOVREL_PQ_FUNCS(HOVREL_DECLARE_FUNC)
#undef HOVREL_DECLARE_FUNC
};

// Opens libpq the first time a connection needs it (see
// base/dynlib.hpp); later calls return the first outcome. The error names
// the library and what the loader said.
base::Status LoadPQ();

// The bound functions. Only code reached through a connection opened after
// LoadPQ() succeeded may call it.
const PQAPI& PQ();

}  // namespace hovrel::secretdb
