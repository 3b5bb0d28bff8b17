import dataclasses
import math
import threading

import numpy as np
import pytest

from zavo_camera_sdk._controls import (
    BoolControl,
    Control,
    ControlOwner,
    FloatControl,
    IntControl,
    StrControl,
)


class Owner(ControlOwner):
    enabled = BoolControl(default=True, label="Enabled")
    policy = StrControl(
        default="drop_oldest", label="Policy", enum_values=(("drop_oldest", "drop_oldest"), ("block", "block"))
    )
    block_size = IntControl("number", default=5, label="Block size", min=1, max=51, step=2, unit="px")
    mode = IntControl("enum", default=3, label="Mode", enum_values=((1, "Manual"), (3, "Auto")))
    alpha = FloatControl("number", default=0.5, label="Alpha", min=0.0, max=1.0, step=0.01)

    def __init__(self):
        super().__init__()
        self._seed_control_defaults()


class Recording(Owner):
    """Overrides control_set the way the pipeline does: base first, then a side effect."""

    def __init__(self):
        super().__init__()
        self.seen = []

    def control_set(self, name, value):
        applied = super().control_set(name, value)
        self.seen.append((name, applied))
        return applied


class Extended(Owner):
    alpha = FloatControl("number", default=0.75, label="Alpha", min=0.0, max=2.0)  # redefined: keeps its place
    gain = IntControl("number", default=1, label="Gain", min=0, max=10)


def test_descriptors_describe_themselves():
    assert Owner.alpha.name == "alpha"
    assert isinstance(Owner.alpha, Control)
    assert Owner.block_size.to_dict() == {
        "name": "block_size", "label": "Block size", "kind": "number", "value_type": "int",
        "min": 1, "max": 51, "step": 2, "default": 5, "unit": "px", "enum_values": [],
    }
    assert Owner.mode.to_dict()["enum_values"] == [[1, "Manual"], [3, "Auto"]]
    kinds = {c.name: (c.kind, c.value_type) for c in Owner().controls()}
    assert kinds == {
        "enabled": ("boolean", "bool"), "policy": ("enum", "str"), "block_size": ("number", "int"),
        "mode": ("enum", "int"), "alpha": ("number", "float"),
    }
    with pytest.raises(dataclasses.FrozenInstanceError):
        Owner.alpha.max = 3.0


@pytest.mark.parametrize(
    "make",
    [
        lambda: IntControl("slider", default=1),
        lambda: IntControl("enum", default=1),
        lambda: IntControl("number", default=1, min=5, max=1),
        lambda: IntControl("number", default="many"),
        lambda: FloatControl("enum", default=1.0),
        lambda: FloatControl("number", default=float("nan")),
        lambda: StrControl(default="c", enum_values=(("a", "A"), ("b", "B"))),
        lambda: BoolControl(default="perhaps"),
    ],
)
def test_bad_declarations_fail_at_class_definition(make):
    with pytest.raises(ValueError):
        make()


def test_declaration_order_defaults_and_dict():
    owner = Extended()
    assert [c.name for c in owner.controls()] == ["enabled", "policy", "block_size", "mode", "alpha", "gain"]
    assert owner.controls_to_dict() == {
        "enabled": True, "policy": "drop_oldest", "block_size": 5, "mode": 3, "alpha": 0.75, "gain": 1,
    }
    assert owner.control_set("alpha", 5) == 2.0  # the subclass's range holds
    assert owner._resolve_control("alpha") is Extended.alpha


@pytest.mark.parametrize(
    "name, given, applied",
    [
        ("enabled", False, False),
        ("enabled", np.bool_(True), True),
        ("policy", "block", "block"),
        ("block_size", 7, 7),
        ("block_size", 6.6, 7),
        ("block_size", np.int64(9), 9),
        ("block_size", 10**30, 51),
        ("block_size", -3, 1),
        ("mode", 1, 1),
        ("mode", 1.0, 1),
        ("alpha", 1, 1.0),
        ("alpha", 7.5, 1.0),
        ("alpha", -1, 0.0),
    ],
)
def test_control_set_coerces_clamps_and_returns_the_stored_value(name, given, applied):
    owner = Owner()
    result = owner.control_set(name, given)
    assert result == applied and type(result) is type(applied)
    assert getattr(owner, name) == applied
    assert owner.control_get(name) == applied
    assert owner.controls_to_dict()[name] == applied


@pytest.mark.parametrize(
    "name, given",
    [
        ("enabled", "maybe"),
        ("enabled", None),
        ("enabled", float("nan")),
        # A flag takes only True or False; text is no number.
        ("enabled", 0),
        ("enabled", 1),
        ("enabled", "off"),
        ("block_size", "9"),
        ("mode", "3"),
        ("alpha", "0.25"),
        ("policy", "sometimes"),
        ("policy", 3),
        ("block_size", "abc"),
        ("block_size", float("nan")),
        ("block_size", float("inf")),
        ("block_size", "-inf"),
        ("block_size", None),
        ("block_size", [7]),
        ("block_size", True),
        ("alpha", False),
        ("mode", 2),
        ("alpha", float("nan")),
        ("alpha", "NaN"),
        ("alpha", -math.inf),
        ("alpha", object()),
    ],
)
def test_values_a_control_cannot_take_raise_value_error_and_change_nothing(name, given):
    owner = Owner()
    before = owner.controls_to_dict()
    with pytest.raises(ValueError):
        owner.control_set(name, given)
    with pytest.raises(ValueError):
        owner._coerce(owner._resolve_control(name), given)
    assert owner.controls_to_dict() == before


def test_unknown_names_raise_key_error():
    owner = Owner()
    for call in (
        lambda: owner.control_set("blocksize", 3),
        lambda: owner._resolve_control("blocksize"),
        lambda: owner.control_get("blocksize"),
        lambda: owner._store_control_raw("blocksize", 3),
    ):
        with pytest.raises(KeyError, match="blocksize"):
            call()


def test_coerce_converts_without_clamping_and_keeps_coerced_values():
    owner = Owner()
    alpha = owner._resolve_control("alpha")
    assert owner._coerce(alpha, 2.5) == 2.5  # range checks belong to control_set
    value = 0.25
    assert owner._coerce(alpha, value) is value
    assert owner._coerce(owner._resolve_control("block_size"), 3.0) == 3
    # The coerced value passed on to control_set gives the same result as the raw one.
    coerced = owner._coerce(owner._resolve_control("block_size"), 6.6)
    assert owner.control_set("block_size", coerced) == 7


def test_store_raw_keeps_values_unchanged():
    owner = Owner()
    owner._store_control_raw("alpha", -1.0)
    owner._store_control_raw("block_size", 1000)
    owner._store_control_raw("policy", None)
    assert owner.alpha == -1.0 and owner.block_size == 1000 and owner.policy is None
    with pytest.raises(TypeError):
        owner._store_control_raw("alpha", object())
    owner._seed_control_defaults()
    assert owner.alpha == 0.5 and owner.block_size == 5 and owner.policy == "drop_oldest"


def test_reads_before_seeding_give_defaults():
    class Unseeded(ControlOwner):
        level = IntControl("number", default=4, min=0, max=9)

    owner = Unseeded()
    assert owner.level == 4
    assert owner.controls_to_dict() == {"level": 4}


def test_control_set_overrides_are_honoured_on_every_path():
    owner = Recording()
    assert owner.control_set("alpha", 2) == 1.0
    owner.block_size = 8  # attribute assignment goes through control_set
    # The base method dispatches to the override as C++ callers do.
    assert ControlOwner.control_set(owner, "mode", 1.0) == 1
    assert owner.seen == [("alpha", 1.0), ("block_size", 8), ("mode", 1)]
    assert owner.controls_to_dict()["block_size"] == 8


def test_descriptor_on_a_class_that_is_not_an_owner():
    class Plain:
        flag = BoolControl(default=False)

    assert Plain.flag.name == "flag"
    with pytest.raises(TypeError, match="ControlOwner"):
        Plain().flag


def test_live_values_read_from_other_threads():
    owner = Owner()
    stop = threading.Event()
    seen = set()

    def reader():
        while not stop.is_set():
            seen.add((owner.policy, owner.alpha))

    thread = threading.Thread(target=reader)
    thread.start()
    try:
        for i in range(2000):
            owner.control_set("policy", "block" if i % 2 else "drop_oldest")
            owner.control_set("alpha", 0.25 if i % 2 else 0.5)
    finally:
        stop.set()
        thread.join()
    assert {p for p, _ in seen} <= {"block", "drop_oldest"}
    assert {a for _, a in seen} <= {0.25, 0.5}


def test_control_record_is_a_frozen_slotted_dataclass():
    record = Control(name="gain", label="Gain", kind="number", value_type="int", min=0, max=9, step=1, default=3)
    assert record.unit == "" and record.enum_values == ()
    assert not hasattr(record, "__dict__")
    copy = dataclasses.replace(record, max=12)
    assert copy.max == 12 and record.max == 9 and copy != record
    with pytest.raises(dataclasses.FrozenInstanceError):
        record.default = 4
    assert record.to_dict()["max"] == 9
