"""The relational half in one run through the module: every statement kind from a fresh
folder, then a new process that finds the same rows and figures (the memory store is gone)."""
from test_insert import OK, error_object
from test_select import run_texts

FIRST = [
    ("create database shop;", OK),
    ("use shop;", OK),
    ("create table t (id int primary key, name varchar(20) unique, age int unique);", OK),
    ("insert into t (name, age) values ('ann', 30);", OK),
    ("insert into t (age, name) values (41, 'bob');", OK),
    ("insert into t (age, name) values (7, 'cy');", OK),
    ("select * from t where age > 5 and name != 'cy' limit 1;", '[{"id":"1","name":"ann","age":"30"}]'),
    ("update t set age = 42 where name = 'ann';", OK),
    ("delete from t where age < 10;", OK),
    ("statistics mean from t on age;", "MEAN(age) = 41.5  [count=2, sum=83]"),
    ("statistics count from t on name;", "COUNT(name) = 2"),
    ("statistics max from t on age where age < 42", "MAX(age) = 41"),
    ("memory key = k values = 5 ttl = 100;", OK),
    ("memory get key = k;", "5"),
    ("select * from t;", '[{"id":"2","name":"bob","age":"41"},{"id":"4","name":"ann","age":"42"}]'),
]

AFTER_RESTART = [
    ("select * from t;", '[{"id":"2","name":"bob","age":"41"},{"id":"4","name":"ann","age":"42"}]'),
    ("statistics mean from t on age;", "MEAN(age) = 41.5  [count=2, sum=83]"),
    ("statistics min from t on age;", "MIN(age) = 41"),
    ("memory get key = k;", error_object("key not found")),
]


def results(engine, cases):
    return run_texts(engine, [text for text, _ in cases])[0]


def test_every_statement_then_restart(engine):
    assert results(engine, FIRST) == [expected for _, expected in FIRST]
    assert results(engine, AFTER_RESTART) == [expected for _, expected in AFTER_RESTART]
