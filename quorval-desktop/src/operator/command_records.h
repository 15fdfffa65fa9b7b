#pragma once

// The operator records that the operator commands take as arguments. Until the operator's records
// are built, each is held as the JSON object it came as.

#include "pending_record.h"

QUORVAL_PENDING_RECORD(quorval::operator_, ApprovedManifest);
QUORVAL_PENDING_RECORD(quorval::operator_, ReconciliationEvidence);
QUORVAL_PENDING_RECORD(quorval::operator_, ObservedIdentifier);
QUORVAL_PENDING_RECORD(quorval::operator_, OperatorGoal);
QUORVAL_PENDING_RECORD(quorval::operator_, UiSnapshot);
QUORVAL_PENDING_RECORD(quorval::operator_, ModelActionProposal);
QUORVAL_PENDING_RECORD(quorval::operator_, TraversalProgress);
