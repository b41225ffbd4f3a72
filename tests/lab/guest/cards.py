"""The identity cards the lab's reader fake holds, known to both sides: the
host puts one on the fake reader, the guest checks what the program reads."""

from fakes.sam_reader import text_block

CARDS = {
    "liu": {
        "fields": [(0, 30, "刘样本"), (30, 2, "1"), (32, 4, "03"), (36, 16, "19770812"),
                   (52, 70, "演示市样本区测试路12号"), (122, 36, "000000197708120000"),
                   (158, 30, "演示市公安局"), (188, 16, "20180101"), (204, 16, "长期")],
        "reply": {"Name": "刘样本", "Sex": "男", "Nation": "回", "Birthday": "1977-08-12",
                  "IDCardNo": "000000197708120000", "ValidDate": "2018.01.01-长期"},
    },
    "zhao": {
        "fields": [(0, 30, "赵样本"), (30, 2, "2"), (32, 4, "01"), (36, 16, "19900101"),
                   (52, 70, "示例省样本市"), (122, 36, "000000199001010000"),
                   (158, 30, "样本市公安局"), (188, 16, "20200101"), (204, 16, "20400101")],
        "reply": {"Name": "赵样本", "Sex": "女", "Nation": "汉", "Birthday": "1990-01-01",
                  "IDCardNo": "000000199001010000", "ValidDate": "2020.01.01-2040.01.01"},
    },
}


def card(name):
    """The card's 256-byte text and a 1024-byte photo (no decoder reads it here)."""
    return text_block(CARDS[name]["fields"]), bytes(1024)
