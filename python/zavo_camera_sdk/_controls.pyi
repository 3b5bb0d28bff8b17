"""
Runtime controls: the Control record, the descriptor kinds and ControlOwner.
"""
from __future__ import annotations
import dataclasses
import typing
__all__: list[str] = ['BoolControl', 'Control', 'ControlDescriptor', 'ControlOwner', 'FloatControl', 'IntControl', 'StrControl']
class Control:
    """
    One runtime control: name, label, kind ('number', 'enum', 'boolean'), value_type ('int', 'float', 'bool', 'str'), range and step, default, unit and (value, label) pairs of an enum.
    """
    __dataclass_fields__: typing.ClassVar[dict]
    __dataclass_params__: typing.ClassVar[dataclasses._DataclassParams]
    __match_args__: typing.ClassVar[tuple] = ('name', 'label', 'kind', 'value_type', 'min', 'max', 'step', 'default', 'unit', 'enum_values')
    __slots__: typing.ClassVar[tuple] = ('name', 'label', 'kind', 'value_type', 'min', 'max', 'step', 'default', 'unit', 'enum_values')
    def __delattr__(self, name):
        ...
    def __eq__(self, other):
        ...
    def __getstate__(self):
        ...
    def __hash__(self):
        ...
    def __init__(self, name: str, label: str, kind: str, value_type: str, min: typing.Any, max: typing.Any, step: typing.Any, default: typing.Any, unit: str = '', enum_values: tuple = tuple()) -> None:
        ...
    def __repr__(self):
        ...
    def __setattr__(self, name, value):
        ...
    def __setstate__(self, state):
        ...
    def to_dict(self) -> dict[str, typing.Any]:
        """
        A plain dict of every field; tuples become lists.
        """
class _ControlDoc:
    """
    The __doc__ of the control descriptor kinds.
    """
    def __get__(self, instance: typing.Any, owner: typing.Any = None) -> typing.Any:
        ...
class ControlDescriptor(Control):
    """
    Base of the control descriptors: declared as a class attribute of a ControlOwner, named after the attribute; reading it on an owner gives the live value, assigning it goes through control_set.
    """
    __slots__: typing.ClassVar[tuple] = tuple()
    def __get__(self, instance: ControlOwner | None, owner: type | None = None) -> typing.Any:
        ...
    def __set__(self, instance: ControlOwner, value: bool | int | float | str) -> None:
        ...
    def __set_name__(self, owner: type, name: str) -> None:
        ...
class BoolControl(ControlDescriptor):
    """
    Boolean control: BoolControl(default=, label=). Takes True/False, numbers (non-zero is True) and the strings 'true'/'false', 'yes'/'no', 'on'/'off', '1'/'0'.
    """
    __slots__: typing.ClassVar[tuple] = tuple()
    @staticmethod
    def __init__(*args, **kwargs):
        """
        init_fields(self: object, *, default: bool | int | float | str, label: str = '') -> None
        """
class StrControl(ControlDescriptor):
    """
    String control: StrControl(default=, label=, enum_values=) with (value, label) pairs; a value outside enum_values is refused.
    """
    __slots__: typing.ClassVar[tuple] = tuple()
    @staticmethod
    def __init__(*args, **kwargs):
        """
        init_fields(self: object, *, default: str, label: str = '', enum_values: collections.abc.Iterable[tuple[str, str]] = ()) -> None
        """
class IntControl(ControlDescriptor):
    """
    Integer control: IntControl('number', default=, label=, min=, max=, step=[, unit=]) or IntControl('enum', default=, label=, enum_values=) with (number, label) pairs. Floats and numeric strings round to the nearest integer (halves away from zero); NaN and infinities are refused; an enum refuses values outside its pairs.
    """
    __slots__: typing.ClassVar[tuple] = tuple()
    @staticmethod
    def __init__(*args, **kwargs):
        """
        init_fields(self: object, kind: typing.Literal['number', 'enum'] = 'number', *, default: int | float | str, label: str = '', min: float | None = None, max: float | None = None, step: float | None = None, unit: str = '', enum_values: collections.abc.Iterable[tuple[int | float | str, str]] = ()) -> None
        """
class FloatControl(ControlDescriptor):
    """
    Real-valued control: FloatControl('number', default=, label=, min=, max=, step=[, unit=]). Takes numbers and numeric strings; NaN and infinities are refused.
    """
    __slots__: typing.ClassVar[tuple] = tuple()
    @staticmethod
    def __init__(*args, **kwargs):
        """
        init_fields(self: object, kind: typing.Literal['number'] = 'number', *, default: int | float | str, label: str = '', min: float | None = None, max: float | None = None, step: float | None = None, unit: str = '') -> None
        """
class ControlOwner:
    """
    Base of every object with runtime controls. Declare descriptors (BoolControl, StrControl, IntControl, FloatControl) as class attributes; live values are kept per instance and are safe to read from any thread. A subclass's __init__ calls the base __init__ before it touches a control.
    """
    def __delattr__(self, name):
        """
        Implement delattr(self, name).
        """
    def __getattribute__(self, name):
        """
        Return getattr(self, name).
        """
    def __init__(self) -> None:
        ...
    def __setattr__(self, name, value):
        """
        Implement setattr(self, name, value).
        """
    def _coerce(self, control: typing.Any, value: typing.Any) -> typing.Any:
        """
        The value in the control's type (no clamping); ValueError when impossible. A coerced value comes back unchanged.
        """
    def _resolve_control(self, name: str) -> typing.Any:
        """
        The descriptor of a control; KeyError for a name that is not a control.
        """
    def _seed_control_defaults(self) -> None:
        """
        Sets every declared control to its default.
        """
    def _store_control_raw(self, name: str, value: typing.Any) -> None:
        """
        Stores a value unchanged: no coercion, no clamping.
        """
    def control_get(self, name: str) -> bool | int | float | str:
        """
        One live value.
        """
    def control_set(self, name: str, value: bool | int | float | str) -> bool | int | float | str:
        """
        Resolves (KeyError), coerces (ValueError), clamps a number into [min, max], stores and returns the stored value.
        """
    def controls(self) -> list[ControlDescriptor]:
        """
        The declared descriptors, base classes' first, each in declaration order.
        """
    def controls_to_dict(self) -> dict[str, bool | int | float | str]:
        """
        A new dict of control name to live value.
        """
