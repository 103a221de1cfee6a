/*
 * Out-of-line parts of the statement tree: destructors that free each node's owned children, the
 * constraint-to-text mapping and the two echo printers.
 */
#include "statements/statements.h"

#include <iostream>

#include "base/text_format.h"

std::string columnConstraintToString(ColumnConstraint constraint) {
    switch (constraint) {
        case ColumnConstraint::NOT_NULL: return "NOT NULL";
        case ColumnConstraint::PRIMARY_KEY: return "PRIMARY KEY";
        case ColumnConstraint::UNIQUE: return "UNIQUE";
        case ColumnConstraint::AUTO_INCREMENT: return "AUTO_INCREMENT";
    }
    // Reached only for a value outside the four enumerators, such as one cast from another
    // integer.
    return "UNKNOWN";
}

ComparisonExpression::~ComparisonExpression() {
    delete left;
    delete right;
}

LogicalExpression::~LogicalExpression() {
    delete right;
    Expression* next = left;
    // Each spine link's left is nulled before it is deleted, so its own destructor frees only its
    // right operand and never recurses. For ((a AND b) AND c): c is freed, then the inner link
    // (freeing b), and a is freed last.
    while (next != nullptr && next->getType() == LOGICAL_NODE) {
        auto* link = static_cast<LogicalExpression*>(next);
        next = link->left;
        link->left = nullptr;
        delete link;
    }
    delete next;
}

ParenthesizedExpression::~ParenthesizedExpression() { delete inner; }

WhereClause::~WhereClause() { delete condition; }

SelectStatement::~SelectStatement() {
    delete where;
    delete limit;
}

DeleteStatement::~DeleteStatement() { delete where; }

StatisticsStatement::~StatisticsStatement() { delete where; }

UpdateStatement::~UpdateStatement() { delete where; }

void AddIndicatorOnTableStatement::print() const {
    std::cout << formatText("the column no is {} the symbol is {} the indicator name is path is {} \n", columnNo,
                            symbol, indicatorName)
              << '\n';
}

void AddStrategyOnTableStatement::print() const {
    std::cout << formatText(" the symbol is {} the strategy name is path is {} \n", symbol, strategyName) << '\n';
}
