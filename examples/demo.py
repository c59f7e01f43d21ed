"""A tour of lorvane on a small service configuration."""
import json

import lorvane
from lorvane.utils import ValidationResult, get_blank_repr_for_field, remove_intent_of_text


def main():
    print("lorvane modules:", ", ".join(sorted(n for n in vars(lorvane) if n in {"cli", "decorators", "leaf", "node", "utils"}) or "-"))

    doc = """
        Service settings.
            Values here apply to every worker.
        """
    print("\nA docstring as a node class keeps it:")
    print(remove_intent_of_text(doc))

    print("\nFill-in placeholders for a sample:")
    sample = {"name": "demo", "port": 8080, "ratio": 0.5, "debug": False, "hosts": ["a", "b"]}
    print(json.dumps(get_blank_repr_for_field(sample), ensure_ascii=False, indent=2))

    print("\nA validation result and the example its JSON schema carries:")
    print(ValidationResult(result=True))
    print(json.dumps(ValidationResult.model_json_schema()["example"], indent=2))


if __name__ == "__main__":
    main()
